#include "platform/dmo/residual_echo_suppressor.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

namespace sonavel::platform::dmo {
namespace {

constexpr size_t kBins = ResidualEchoSuppressor::kBins;
constexpr size_t kBands = ResidualEchoSuppressor::kBands;

// The per-bin and per-sample loops work four floats at a time in GCC/Clang vector types (SSE2
// on x86-64, NEON on ARM): the gains take three divisions and a square root per bin.
typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));
static_assert(ResidualEchoSuppressor::kHop % 4 == 0, "hops are whole vectors");

Float4 Splat(float value) {
  return Float4{value, value, value, value};
}
Float4 Load(const float* from) {
  Float4 v;
  std::memcpy(&v, from, sizeof v);
  return v;
}
void Store(float* to, Float4 v) {
  std::memcpy(to, &v, sizeof v);
}
Float4 Max(Float4 a, Float4 b) {
  return a > b ? a : b;
}
Float4 Min(Float4 a, Float4 b) {
  return a < b ? a : b;
}
Float4 Sqrt(Float4 v) {
  return Float4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
}

// First bin of each band (100 Hz a bin), roughly even on a perceptual scale; the last ends at
// the Nyquist bin.
constexpr std::array<size_t, kBands + 1> kBandStart = {0, 4, 8, 12, 20, 28, 40, 56, kBins};

constexpr double kPi = 3.14159265358979323846;
constexpr float kTiny = 1e-12f;  // power far below one LSB's in a bin: keeps ratios finite
// The regression's means follow in about 100 ms, so that they take out what is steady (the
// background noise) and keep the syllables' rise and fall, which the echo shares with its
// estimate; the regression itself averages over about 1.7 s of far-end speech: a changed echo
// path still shows within a second, and a few wrong hops (a talker the gate below let
// through) do not move it much. Until it has a second of far-end speech the initial leak
// stands (-13 dB: a filter that has converged leaks much less, and one that has not has too
// small an estimate for its leak to matter).
constexpr float kMeanRate = 0.05f;
constexpr float kLeakRate = 0.003f;
constexpr float kWarmHops = 200.0f;
constexpr float kInitialLeak = 0.05f;
constexpr float kMaxLeak = 1.0f;
// The regression learns only from hops where the microphone hears little more than the echo
// estimate: more, and a near-end talker is there, whom the canceller's estimate follows a
// little (it adapts on the talker), which would read as a leak. The microphone, not the error:
// when the echo path changes the error grows with the echo, but the microphone does not.
constexpr float kUpdateGate = 2.0f;
// The leak is at most this share of how much the microphone is found to hear the far end (the
// same regression for the microphone's power): a filter that wandered while a talker spoke in
// a room without echo makes an estimate that is all in the error, and reads as a leak of one,
// but is not in the microphone.
constexpr float kHeardShare = 0.5f;
// The residual is over-estimated by this much: the leak is an average over bins and time, the
// residual of a given hop and bin is not.
constexpr float kOverEstimate = 4.0f;
// The residual's memory loses 1.1 dB a hop (60 dB in 270 ms): the room's tail and the smearing
// of the echo the linear filter did not model.
constexpr float kTailDecay = 0.77f;
// Decision-directed weight: how much of the last hop's clean estimate goes into this hop's
// signal-to-residual ratio. Less of it answers a talker's onset sooner; more of it keeps the
// gain from fluttering on the residual (musical noise).
constexpr float kDecisionDirected = 0.9f;
constexpr float kFloorPower = 1e-4f;  // -40 dB: the most the residual is taken down
// The noise estimate: the minimum of the error's power, smoothed over a few hops, over the last
// 1.5 s (six windows of 250 ms), so that it rises to a louder noise within 1.5 s. That minimum
// sits 3.6 dB under the mean of a steady noise (measured on white noise), hence the bias: with
// less, the floor below would take the noise down wherever a residual is.
constexpr float kNoiseSmoothing = 0.3f;
constexpr uint32_t kNoiseWindowHops = 50;
constexpr float kNoiseBias = 2.5f;

std::mutex& PlannerMutex() {
  // FFTW's planner (plan creation and destruction) is not thread-safe; executing a plan is.
  // The host may plan its own transforms on another thread: FFTW's own planner lock, installed
  // once before our first plan, serialises its planning with ours (and changes nothing else).
  static std::mutex mutex;
  static std::once_flag installed;
  std::call_once(installed, [] { fftwf_make_planner_thread_safe(); });
  return mutex;
}

float* NewFloats(size_t count) {
  auto* floats = static_cast<float*>(fftwf_malloc(count * sizeof(float)));
  if (floats != nullptr) {
    std::fill(floats, floats + count, 0.0f);
  }
  return floats;
}

}  // namespace

struct ResidualEchoSuppressor::Transforms {
  // Spectra kStride apart, so that each starts 16-byte aligned for FFTW's SIMD code (FFTW's
  // split form, real and imaginary parts apart, takes twice as long on these sizes).
  static constexpr size_t kStride = kBins + 1;
  // Forward: both hops of a frame, error and echo estimate each, in one call:
  // [hop 0 error, hop 0 echo, hop 1 error, hop 1 echo].
  float* timeIn = nullptr;
  fftwf_complex* spectra = nullptr;
  // Inverse: the gained error spectra of both hops.
  fftwf_complex* gained = nullptr;
  float* timeOut = nullptr;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;

  bool Make() {
    timeIn = NewFloats(4 * kWindow);
    spectra = reinterpret_cast<fftwf_complex*>(NewFloats(2 * 4 * kStride));
    gained = reinterpret_cast<fftwf_complex*>(NewFloats(2 * 2 * kStride));
    timeOut = NewFloats(2 * kWindow);
    if (timeIn == nullptr || spectra == nullptr || gained == nullptr || timeOut == nullptr) {
      return false;
    }
    const int n = static_cast<int>(kWindow);
    const int stride = static_cast<int>(kStride);
    std::lock_guard<std::mutex> lock(PlannerMutex());
    forward = fftwf_plan_many_dft_r2c(1, &n, 4, timeIn, nullptr, 1, n, spectra, nullptr, 1, stride,
                                      FFTW_ESTIMATE);
    inverse = fftwf_plan_many_dft_c2r(1, &n, 2, gained, nullptr, 1, stride, timeOut, nullptr, 1, n,
                                      FFTW_ESTIMATE);
    return forward != nullptr && inverse != nullptr;
  }

  ~Transforms() {
    {
      std::lock_guard<std::mutex> lock(PlannerMutex());
      if (forward != nullptr) {
        fftwf_destroy_plan(forward);
      }
      if (inverse != nullptr) {
        fftwf_destroy_plan(inverse);
      }
    }
    fftwf_free(timeIn);
    fftwf_free(spectra);
    fftwf_free(gained);
    fftwf_free(timeOut);
  }
};

ResidualEchoSuppressor::ResidualEchoSuppressor() {
  for (size_t n = 0; n < kWindow; ++n) {
    // Periodic Hann: its copies a hop apart sum to exactly one, so analysis and synthesis by
    // its square root reconstruct the input where the gain is one.
    const double hann = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(n) / kWindow);
    window_[n] = static_cast<float>(std::sqrt(hann));
  }
  leak_.fill(kInitialLeak);
  for (size_t b = 0; b < kBands; ++b) {
    std::fill(&binLeak_[kBandStart[b]], &binLeak_[kBandStart[b + 1]], kInitialLeak);
  }
  fft_ = new (std::nothrow) Transforms;
  ok_ = fft_ != nullptr && fft_->Make();
}

ResidualEchoSuppressor::~ResidualEchoSuppressor() {
  delete fft_;
}

void ResidualEchoSuppressor::Process(const int16_t* microphone, const int16_t* error,
                                     int16_t* out) {
  // Both hops' windows are known at once: [previous hop, hop 0] and [hop 0, hop 1].
  float* in = fft_->timeIn;
  constexpr float kScale = 1.0f / 32768.0f;
  std::copy(errorIn_.end() - kHop, errorIn_.end(), errorIn_.begin());
  std::copy(echoIn_.end() - kHop, echoIn_.end(), echoIn_.begin());
  for (size_t i = 0; i < kFrame; ++i) {
    errorIn_[kHop + i] = static_cast<float>(error[i]) * kScale;
    echoIn_[kHop + i] = static_cast<float>(microphone[i] - error[i]) * kScale;
  }
  for (size_t hop = 0; hop < 2; ++hop) {
    float* errorWindow = in + 2 * hop * kWindow;
    float* echoWindow = errorWindow + kWindow;
    const float* errorHops = &errorIn_[hop * kHop];
    const float* echoHops = &echoIn_[hop * kHop];
    for (size_t n = 0; n < kWindow; n += 4) {
      const Float4 w = Load(&window_[n]);
      Store(errorWindow + n, w * Load(errorHops + n));
      Store(echoWindow + n, w * Load(echoHops + n));
    }
  }
  fftwf_execute(fft_->forward);
  for (size_t hop = 0; hop < 2; ++hop) {
    Hop(hop);
  }
  fftwf_execute(fft_->inverse);
  // Synthesis: window, 1/N for the unnormalised inverse, and overlap-add a hop apart; then
  // 16 bits, clipped, rounded half away from zero.
  const Float4 scale = Splat(32768.0f / kWindow);
  const Float4 low = Splat(-32768.0f);
  const Float4 high = Splat(32767.0f);
  const Float4 half = Splat(0.5f);
  const Float4 zero = Splat(0.0f);
  for (size_t hop = 0; hop < 2; ++hop) {
    const float* time = fft_->timeOut + hop * kWindow;
    for (size_t i = 0; i < kHop; i += 4) {
      Float4 value = Load(&overlap_[i]) + Load(time + i) * Load(&window_[i]) * scale;
      Store(&overlap_[i], Load(time + kHop + i) * Load(&window_[kHop + i]) * scale);
      value = Min(Max(value, low), high);
      value += value >= zero ? half : -half;
      const Int4 rounded = __builtin_convertvector(value, Int4);  // truncates
      for (size_t k = 0; k < 4; ++k) {
        out[hop * kHop + i + k] = static_cast<int16_t>(rounded[k]);
      }
    }
  }
}

void ResidualEchoSuppressor::TrackNoise(const Bins& errorPower) {
  if (!started_) {
    smoothed_ = errorPower;
    windowMinimum_.fill(errorPower);
    started_ = true;
  }
  Bins& current = windowMinimum_[noiseWindow_];
  const Float4 smoothing = Splat(kNoiseSmoothing);
  const Float4 bias = Splat(kNoiseBias);
  for (size_t k = 0; k < kPadded; k += 4) {
    Float4 smoothed = Load(&smoothed_[k]);
    smoothed += smoothing * (Load(&errorPower[k]) - smoothed);
    Store(&smoothed_[k], smoothed);
    Float4 minimum = Min(Load(&current[k]), smoothed);
    Store(&current[k], minimum);
    for (const Bins& window : windowMinimum_) {
      minimum = Min(minimum, Load(&window[k]));
    }
    Store(&noise_[k], bias * minimum);
  }
  if (++noiseHops_ == kNoiseWindowHops) {
    // The oldest window gives way to a new one, which starts from this hop.
    noiseHops_ = 0;
    noiseWindow_ = (noiseWindow_ + 1) % kNoiseWindows;
    windowMinimum_[noiseWindow_] = smoothed_;
  }
}

void ResidualEchoSuppressor::UpdateLeak(const Bins& errorPower, const Bins& microphonePower,
                                        const Bins& echoPower) {
  // The leak: the regression of the error's power fluctuations on the echo estimate's. The
  // echo left in the error rises and falls with the estimate; noise and a near-end talker do
  // not, so they drop out of the covariance over time.
  Bins errorByEcho;
  Bins microphoneByEcho;
  Bins echoSquared;
  const Float4 meanRate = Splat(kMeanRate);
  for (size_t k = 0; k < kPadded; k += 4) {
    const Float4 dE = Load(&errorPower[k]) - Load(&meanError_[k]);
    const Float4 dM = Load(&microphonePower[k]) - Load(&meanMicrophone_[k]);
    const Float4 dY = Load(&echoPower[k]) - Load(&meanEcho_[k]);
    Store(&errorByEcho[k], dE * dY);
    Store(&microphoneByEcho[k], dM * dY);
    Store(&echoSquared[k], dY * dY);
    Store(&meanError_[k], Load(&meanError_[k]) + meanRate * dE);
    Store(&meanMicrophone_[k], Load(&meanMicrophone_[k]) + meanRate * dM);
    Store(&meanEcho_[k], Load(&meanEcho_[k]) + meanRate * dY);
  }
  const float rate = std::max(kLeakRate, 1.0f / static_cast<float>(++farHops_));
  for (size_t b = 0; b < kBands; ++b) {
    float covariance = 0.0f;
    float coupling = 0.0f;
    float variance = 0.0f;
    for (size_t k = kBandStart[b]; k < kBandStart[b + 1]; ++k) {
      covariance += errorByEcho[k];
      coupling += microphoneByEcho[k];
      variance += echoSquared[k];
    }
    covariance_[b] += rate * (covariance - covariance_[b]);
    coupling_[b] += rate * (coupling - coupling_[b]);
    variance_[b] += rate * (variance - variance_[b]);
    if (static_cast<float>(farHops_) >= kWarmHops && variance_[b] > 0.0f) {
      const float heard = std::max(coupling_[b] / variance_[b], 0.0f);
      leak_[b] =
          std::clamp(covariance_[b] / variance_[b], 0.0f, std::min(kMaxLeak, kHeardShare * heard));
      std::fill(&binLeak_[kBandStart[b]], &binLeak_[kBandStart[b + 1]], leak_[b]);
    }
  }
}

void ResidualEchoSuppressor::Hop(size_t hop) {
  constexpr size_t kStride = Transforms::kStride;
  const fftwf_complex* errorSpectrum = fft_->spectra + 2 * hop * kStride;
  const fftwf_complex* echoSpectrum = errorSpectrum + kStride;
  fftwf_complex* gained = fft_->gained + hop * kStride;
  // Real and imaginary parts apart, for the vector loops (the padding bins are zero).
  Bins errorReal{};
  Bins errorImaginary{};
  Bins echoReal{};
  Bins echoImaginary{};
  for (size_t k = 0; k < kBins; ++k) {
    errorReal[k] = errorSpectrum[k][0];
    errorImaginary[k] = errorSpectrum[k][1];
    echoReal[k] = echoSpectrum[k][0];
    echoImaginary[k] = echoSpectrum[k][1];
  }

  Bins errorPower;
  Bins echoPower;
  Bins microphonePower;
  Float4 microphoneTotal = Splat(0.0f);
  Float4 echoTotal = Splat(0.0f);
  for (size_t k = 0; k < kPadded; k += 4) {
    const Float4 eRe = Load(&errorReal[k]);
    const Float4 eIm = Load(&errorImaginary[k]);
    const Float4 yRe = Load(&echoReal[k]);
    const Float4 yIm = Load(&echoImaginary[k]);
    const Float4 mRe = eRe + yRe;
    const Float4 mIm = eIm + yIm;
    Store(&errorPower[k], eRe * eRe + eIm * eIm);
    const Float4 echo = yRe * yRe + yIm * yIm;
    const Float4 mic = mRe * mRe + mIm * mIm;
    Store(&echoPower[k], echo);
    Store(&microphonePower[k], mic);
    echoTotal += echo;
    microphoneTotal += mic;
  }
  TrackNoise(errorPower);
  Float4 noiseTotal = Splat(0.0f);
  for (size_t k = 0; k < kPadded; k += 4) {
    noiseTotal += Load(&noise_[k]);
  }
  auto sum = [](Float4 v) { return v[0] + v[1] + v[2] + v[3]; };
  // Only while the far end is heard (the estimate above the error's noise), or there is nothing
  // to regress on.
  if (sum(echoTotal) > sum(noiseTotal) + kTiny * kBins &&
      sum(microphoneTotal) < kUpdateGate * sum(echoTotal)) {
    UpdateLeak(errorPower, microphonePower, echoPower);
  }

  const Float4 tail = Splat(kTailDecay);
  const Float4 over = Splat(kOverEstimate);
  const Float4 tiny = Splat(kTiny);
  const Float4 one = Splat(1.0f);
  const Float4 zero = Splat(0.0f);
  const Float4 directed = Splat(kDecisionDirected);
  const Float4 fresh = Splat(1.0f - kDecisionDirected);
  const Float4 floorPower = Splat(kFloorPower);
  Bins gains;
  for (size_t k = 0; k < kPadded; k += 4) {
    const Float4 error = Load(&errorPower[k]);
    const Float4 residual =
        Max(Load(&binLeak_[k]) * Load(&echoPower[k]), tail * Load(&residual_[k]));
    Store(&residual_[k], residual);
    // Wiener-like gain on the signal-to-residual ratio, decision-directed: the last hop's
    // clean power and this hop's excess over the residual (over-estimated).
    const Float4 inverseResidual = one / (over * residual + tiny);
    const Float4 excess = Max(error * inverseResidual - one, zero);
    const Float4 ratio = directed * Load(&cleanPower_[k]) * inverseResidual + fresh * excess;
    const Float4 wiener = ratio / (one + ratio);
    // The floor leaves the background noise at its level and the residual at most
    // kFloorPower of it, against the error's power as it is (smoothed over a few hops)
    // rather than as modelled, so that a residual estimated high does not take the noise
    // down with it: noise does not pump with the far end's speech.
    const Float4 floor =
        Sqrt(Min(one, (Load(&noise_[k]) + floorPower * residual) / (Load(&smoothed_[k]) + tiny)));
    const Float4 gain = Max(wiener, floor);
    Store(&cleanPower_[k], gain * gain * error);
    Store(&gains[k], gain);
  }
  for (size_t k = 0; k < kBins; ++k) {
    gained[k][0] = gains[k] * errorReal[k];
    gained[k][1] = gains[k] * errorImaginary[k];
  }
}

}  // namespace sonavel::platform::dmo
