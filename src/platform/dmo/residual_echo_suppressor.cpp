#include "platform/dmo/residual_echo_suppressor.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>

namespace sonavel::platform::dmo {
namespace {

constexpr size_t kWindow = ResidualEchoSuppressor::kWindow;
constexpr size_t kHop = ResidualEchoSuppressor::kHop;
constexpr size_t kBins = ResidualEchoSuppressor::kBins;
constexpr size_t kBands = ResidualEchoSuppressor::kBands;
// Spectra are kSpectrumStride apart so that each starts 16-byte aligned for FFTW's SIMD code.
constexpr size_t kSpectrumStride = kBins + 1;

// First bin of each band (100 Hz a bin), roughly even on a perceptual scale; the last ends at
// the Nyquist bin.
constexpr std::array<size_t, kBands + 1> kBandStart = {0, 4, 8, 12, 20, 28, 40, 56, kBins};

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
  static std::mutex mutex;
  return mutex;
}

// Rounded and clipped to 16 bits.
int16_t ToSample(float value) {
  const float scaled = std::clamp(value * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<int16_t>(std::lrint(scaled));
}

}  // namespace

struct ResidualEchoSuppressor::Transforms {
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
    timeIn = static_cast<float*>(fftwf_malloc(4 * kWindow * sizeof(float)));
    spectra =
        static_cast<fftwf_complex*>(fftwf_malloc(4 * kSpectrumStride * sizeof(fftwf_complex)));
    gained = static_cast<fftwf_complex*>(fftwf_malloc(2 * kSpectrumStride * sizeof(fftwf_complex)));
    timeOut = static_cast<float*>(fftwf_malloc(2 * kWindow * sizeof(float)));
    if (timeIn == nullptr || spectra == nullptr || gained == nullptr || timeOut == nullptr) {
      return false;
    }
    std::fill(timeIn, timeIn + 4 * kWindow, 0.0f);
    const int n = static_cast<int>(kWindow);
    std::lock_guard<std::mutex> lock(PlannerMutex());
    forward = fftwf_plan_many_dft_r2c(1, &n, 4, timeIn, nullptr, 1, n, spectra, nullptr, 1,
                                      static_cast<int>(kSpectrumStride), FFTW_ESTIMATE);
    inverse =
        fftwf_plan_many_dft_c2r(1, &n, 2, gained, nullptr, 1, static_cast<int>(kSpectrumStride),
                                timeOut, nullptr, 1, n, FFTW_ESTIMATE);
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
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / kWindow);
    window_[n] = static_cast<float>(std::sqrt(hann));
  }
  leak_.fill(kInitialLeak);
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
  for (size_t hop = 0; hop < 2; ++hop) {
    float* errorWindow = in + 2 * hop * kWindow;
    float* echoWindow = errorWindow + kWindow;
    std::copy(errorIn_.begin() + kHop, errorIn_.end(), errorIn_.begin());
    std::copy(echoIn_.begin() + kHop, echoIn_.end(), echoIn_.begin());
    for (size_t i = 0; i < kHop; ++i) {
      const size_t at = hop * kHop + i;
      errorIn_[kHop + i] = static_cast<float>(error[at]) * kScale;
      echoIn_[kHop + i] = static_cast<float>(microphone[at] - error[at]) * kScale;
    }
    for (size_t n = 0; n < kWindow; ++n) {
      errorWindow[n] = window_[n] * errorIn_[n];
      echoWindow[n] = window_[n] * echoIn_[n];
    }
  }
  fftwf_execute(fft_->forward);
  for (size_t hop = 0; hop < 2; ++hop) {
    Hop(hop);
  }
  fftwf_execute(fft_->inverse);
  // Synthesis: window, 1/N for the unnormalised inverse, and overlap-add a hop apart.
  constexpr float kInverseScale = 1.0f / kWindow;
  for (size_t hop = 0; hop < 2; ++hop) {
    const float* time = fft_->timeOut + hop * kWindow;
    for (size_t i = 0; i < kHop; ++i) {
      out[hop * kHop + i] = ToSample(overlap_[i] + time[i] * window_[i] * kInverseScale);
      overlap_[i] = time[kHop + i] * window_[kHop + i] * kInverseScale;
    }
  }
}

void ResidualEchoSuppressor::Hop(size_t hop) {
  const fftwf_complex* errorSpectrum = fft_->spectra + 2 * hop * kSpectrumStride;
  const fftwf_complex* echoSpectrum = errorSpectrum + kSpectrumStride;
  fftwf_complex* gained = fft_->gained + hop * kSpectrumStride;

  std::array<float, kBins> errorPower;
  std::array<float, kBins> echoPower;
  std::array<float, kBins> microphonePower;
  float microphoneTotal = 0.0f;
  float echoTotal = 0.0f;
  float noiseTotal = 0.0f;
  for (size_t k = 0; k < kBins; ++k) {
    errorPower[k] =
        errorSpectrum[k][0] * errorSpectrum[k][0] + errorSpectrum[k][1] * errorSpectrum[k][1];
    echoPower[k] =
        echoSpectrum[k][0] * echoSpectrum[k][0] + echoSpectrum[k][1] * echoSpectrum[k][1];
    const float re = errorSpectrum[k][0] + echoSpectrum[k][0];
    const float im = errorSpectrum[k][1] + echoSpectrum[k][1];
    microphonePower[k] = re * re + im * im;
    microphoneTotal += microphonePower[k];
    echoTotal += echoPower[k];
  }
  if (!started_) {
    smoothed_ = errorPower;
    for (auto& minimum : windowMinimum_) {
      minimum = errorPower;
    }
    started_ = true;
  }
  auto& current = windowMinimum_[noiseWindow_];
  for (size_t k = 0; k < kBins; ++k) {
    smoothed_[k] += kNoiseSmoothing * (errorPower[k] - smoothed_[k]);
    current[k] = std::min(current[k], smoothed_[k]);
    float minimum = current[k];
    for (const auto& window : windowMinimum_) {
      minimum = std::min(minimum, window[k]);
    }
    noise_[k] = kNoiseBias * minimum;
    noiseTotal += noise_[k];
  }
  if (++noiseHops_ == kNoiseWindowHops) {
    // The oldest window gives way to a new one, which starts from this hop.
    noiseHops_ = 0;
    noiseWindow_ = (noiseWindow_ + 1) % windowMinimum_.size();
    windowMinimum_[noiseWindow_] = smoothed_;
  }

  // The leak: the regression of the error's power fluctuations on the echo estimate's. The
  // echo left in the error rises and falls with the estimate; noise and a near-end talker do
  // not, so they drop out of the covariance over time. Only while the far end is heard (the
  // estimate above the error's noise), or there is nothing to regress on.
  if (echoTotal > noiseTotal + kTiny * kBins && microphoneTotal < kUpdateGate * echoTotal) {
    const float rate = std::max(kLeakRate, 1.0f / static_cast<float>(++farHops_));
    for (size_t b = 0; b < kBands; ++b) {
      float covariance = 0.0f;
      float coupling = 0.0f;
      float variance = 0.0f;
      for (size_t k = kBandStart[b]; k < kBandStart[b + 1]; ++k) {
        const float dE = errorPower[k] - meanError_[k];
        const float dM = microphonePower[k] - meanMicrophone_[k];
        const float dY = echoPower[k] - meanEcho_[k];
        covariance += dE * dY;
        coupling += dM * dY;
        variance += dY * dY;
        meanError_[k] += kMeanRate * dE;
        meanMicrophone_[k] += kMeanRate * dM;
        meanEcho_[k] += kMeanRate * dY;
      }
      covariance_[b] += rate * (covariance - covariance_[b]);
      coupling_[b] += rate * (coupling - coupling_[b]);
      variance_[b] += rate * (variance - variance_[b]);
      if (static_cast<float>(farHops_) >= kWarmHops && variance_[b] > 0.0f) {
        const float heard = std::max(coupling_[b] / variance_[b], 0.0f);
        leak_[b] = std::clamp(covariance_[b] / variance_[b], 0.0f,
                              std::min(kMaxLeak, kHeardShare * heard));
      }
    }
  }

  for (size_t b = 0; b < kBands; ++b) {
    const float leak = leak_[b];
    for (size_t k = kBandStart[b]; k < kBandStart[b + 1]; ++k) {
      const float residual = std::max(leak * echoPower[k], kTailDecay * residual_[k]);
      residual_[k] = residual;
      // Wiener-like gain on the signal-to-residual ratio, decision-directed: the last hop's
      // clean power and this hop's excess over the residual (over-estimated).
      const float inverseResidual = 1.0f / (kOverEstimate * residual + kTiny);
      const float excess = std::max(errorPower[k] * inverseResidual - 1.0f, 0.0f);
      const float ratio = kDecisionDirected * cleanPower_[k] * inverseResidual +
                          (1.0f - kDecisionDirected) * excess;
      float gain = ratio / (1.0f + ratio);
      // The floor leaves the background noise at its level and the residual at most
      // kFloorPower of it, against the error's power as it is (smoothed over a few hops)
      // rather than as modelled, so that a residual estimated high does not take the noise
      // down with it: noise does not pump with the far end's speech.
      const float floor =
          std::sqrt(std::min(1.0f, (noise_[k] + kFloorPower * residual) / (smoothed_[k] + kTiny)));
      gain = std::max(gain, floor);
      cleanPower_[k] = gain * gain * errorPower[k];
      gained[k][0] = gain * errorSpectrum[k][0];
      gained[k][1] = gain * errorSpectrum[k][1];
    }
  }
}

}  // namespace sonavel::platform::dmo
