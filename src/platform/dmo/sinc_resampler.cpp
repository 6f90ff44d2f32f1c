#include "platform/dmo/sinc_resampler.h"

#include <algorithm>
#include <cmath>

namespace sonavel::platform::dmo {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCutoffHz = 7600.0;  // of a 16 kHz output
constexpr int kZeroCrossings = 7;     // kernel half width in zero crossings
constexpr double kKaiserBeta = 7.0;

double BesselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 30; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
  }
  return sum;
}

}  // namespace

SincResampler::SincResampler(uint32_t inputRate, uint32_t outputRate, double keptSeconds) {
  const double cutoff =
      std::min(0.5, kCutoffHz * outputRate / 16000.0 / inputRate);  // cycles per input sample
  half_ = static_cast<int>(std::ceil(kZeroCrossings / (2.0 * cutoff)));
  const int taps = 2 * half_;
  table_.resize(static_cast<size_t>(kPhases + 1) * taps);
  for (int phase = 0; phase <= kPhases; ++phase) {
    const double fraction = static_cast<double>(phase) / kPhases;
    for (int j = 0; j < taps; ++j) {
      const double x = (j - half_ + 1) - fraction;  // distance from the output position
      const double window =
          std::fabs(x) >= half_
              ? 0.0
              : BesselI0(kKaiserBeta * std::sqrt(1.0 - (x / half_) * (x / half_))) /
                    BesselI0(kKaiserBeta);
      const double arg = 2.0 * cutoff * x;
      const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(kPi * arg) / (kPi * arg);
      table_[static_cast<size_t>(phase) * taps + j] =
          static_cast<float>(2.0 * cutoff * sinc * window);
    }
  }
  size_t size = 1;
  while (size < static_cast<size_t>(inputRate * keptSeconds) + 4 * taps) {
    size <<= 1;
  }
  ring_.assign(size, 0.0f);
  mask_ = size - 1;
}

void SincResampler::Push(const float* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    ring_[(written_ + i) & mask_] = samples[i];
  }
  written_ += count;
}

double SincResampler::Oldest() const {
  const uint64_t kept = std::min<uint64_t>(written_, ring_.size() - 1);
  return static_cast<double>(written_ - kept) + half_;
}

double SincResampler::Newest() const {
  return static_cast<double>(written_) - half_ - 1.0;
}

bool SincResampler::Read(double start, double step, float* out, size_t count) const {
  const double last = start + step * static_cast<double>(count - 1);
  if (count == 0 || start < Oldest() || last > Newest() || std::min(start, last) < Oldest()) {
    return false;
  }
  const int taps = 2 * half_;
  for (size_t k = 0; k < count; ++k) {
    const double position = start + step * static_cast<double>(k);
    const double base = std::floor(position);
    const int phase = static_cast<int>(std::lround((position - base) * kPhases));
    const float* h = &table_[static_cast<size_t>(phase) * taps];
    const uint64_t first = static_cast<uint64_t>(base) - static_cast<uint64_t>(half_ - 1);
    float sum = 0.0f;
    if (((first + taps - 1) & mask_) >= (first & mask_)) {
      const float* x = &ring_[first & mask_];
      for (int j = 0; j < taps; ++j) {
        sum += h[j] * x[j];
      }
    } else {
      for (int j = 0; j < taps; ++j) {
        sum += h[j] * ring_[(first + j) & mask_];
      }
    }
    out[k] = sum;
  }
  return true;
}

void SincResampler::Clear() {
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  written_ = 0;
}

}  // namespace sonavel::platform::dmo
