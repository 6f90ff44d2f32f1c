#include "sonavel-capture/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace sonavel_capture {
namespace {

constexpr double kFullScale = 32768.0;
constexpr double kBarFloorDbfs = -60.0;

double ToDbfs(double magnitude) {
  if (magnitude <= 0) {
    return -std::numeric_limits<double>::infinity();
  }
  return 20.0 * std::log10(magnitude / kFullScale);
}

}  // namespace

void LevelMeter::Add(const int16_t* samples, size_t count) {
  // Integer sums are exact and let the compiler vectorise the loop: a square is below 2^30,
  // and a chunk of 2^16 of them stays far inside 64 bits.
  constexpr size_t kChunk = size_t{1} << 16;
  for (size_t start = 0; start < count; start += kChunk) {
    const size_t end = std::min(count, start + kChunk);
    int32_t peak = 0;
    int64_t squares = 0;
    for (size_t i = start; i < end; ++i) {
      const int32_t value = samples[i];
      peak = std::max(peak, value < 0 ? -value : value);
      squares += value * value;
    }
    peak_ = std::max(peak_, peak);
    sumOfSquares_ += static_cast<double>(squares);
  }
  samples_ += count;
}

void LevelMeter::Reset() {
  *this = LevelMeter();
}

double LevelMeter::PeakDbfs() const {
  return ToDbfs(peak_);
}

double LevelMeter::RmsDbfs() const {
  if (samples_ == 0) {
    return ToDbfs(0);
  }
  return ToDbfs(std::sqrt(sumOfSquares_ / static_cast<double>(samples_)));
}

std::string FormatDbfs(double dbfs) {
  if (std::isinf(dbfs)) {
    return "-inf dBFS";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f dBFS", dbfs);
  return text;
}

std::string LevelBar(double dbfs, int width) {
  double fraction = std::isinf(dbfs) ? 0.0 : (dbfs - kBarFloorDbfs) / -kBarFloorDbfs;
  fraction = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
  const int filled = static_cast<int>(std::lround(fraction * width));
  return std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '-');
}

}  // namespace sonavel_capture
