#include "platform/dmo/echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <new>

namespace sonavel::platform::dmo {

EchoCanceller::EchoCanceller(bool residualSuppression, bool noiseSuppression, size_t filterLength) {
  echo_ = speex_echo_state_init(static_cast<int>(kFrame), static_cast<int>(filterLength));
  if (echo_ == nullptr) {
    return;
  }
  int rate = static_cast<int>(kRate);
  speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  if (!noiseSuppression) {
    if (residualSuppression) {
      // Our suppressor works on the filter's output and echo estimate with half the
      // preprocessor's delay and cost; the preprocessor is only needed for the noise.
      residual_.reset(new (std::nothrow) ResidualEchoSuppressor);
      failed_ = residual_ == nullptr || !residual_->ok();
    }
    return;
  }
  preprocess_ = speex_preprocess_state_init(static_cast<int>(kFrame), static_cast<int>(kRate));
  if (preprocess_ == nullptr) {
    failed_ = true;
    return;
  }
  // The preprocessor's gain stage does both suppressions: residual suppression off means an echo
  // attenuation of 0 dB (no echo state attached).
  int on = 1;
  int off = 0;
  int noiseDb = -20;
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseDb);
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  if (residualSuppression) {
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
  }
}

EchoCanceller::~EchoCanceller() {
  if (preprocess_ != nullptr) {
    speex_preprocess_state_destroy(preprocess_);
  }
  if (echo_ != nullptr) {
    speex_echo_state_destroy(echo_);
  }
}

size_t EchoCanceller::DelaySamples() const {
  if (residual_ != nullptr) {
    return ResidualEchoSuppressor::kDelaySamples;
  }
  return preprocess_ != nullptr ? kFrame : 0;
}

void EchoCanceller::Process(const int16_t* microphone, const int16_t* reference, int16_t* out) {
  if (residual_ != nullptr) {
    speex_echo_cancellation(echo_, microphone, reference, linear_.data());
    residual_->Process(microphone, linear_.data(), out);
    return;
  }
  speex_echo_cancellation(echo_, microphone, reference, out);
  if (preprocess_ != nullptr) {
    speex_preprocess_run(preprocess_, out);
  }
}

void EchoCanceller::PassThrough(const int16_t* microphone, int16_t* out) {
  // The canceller hears silence as the reference: it keeps its filter and cancels nothing.
  static const int16_t kSilence[kFrame] = {};
  Process(microphone, kSilence, out);
}

}  // namespace sonavel::platform::dmo
