#include "platform/dmo/echo_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>

namespace sonavel::platform::dmo {

EchoCanceller::EchoCanceller(bool residualSuppression, bool noiseSuppression)
    : residualSuppression_(residualSuppression) {
  echo_ = speex_echo_state_init(static_cast<int>(kFrame), static_cast<int>(kFilterLength));
  if (echo_ == nullptr) {
    return;
  }
  int rate = static_cast<int>(kRate);
  speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  if (!residualSuppression && !noiseSuppression) {
    // With neither suppression the preprocessor's gain stage would pass the signal unchanged,
    // at a quarter of the frame's cost: the linear canceller's output is the DMO's.
    return;
  }
  preprocess_ = speex_preprocess_state_init(static_cast<int>(kFrame), static_cast<int>(kRate));
  if (preprocess_ == nullptr) {
    failed_ = true;
    return;
  }
  // The preprocessor's gain stage does both suppressions; noise suppression off means a noise
  // attenuation of 0 dB, residual suppression off an echo attenuation of 0 dB.
  int on = 1;
  int off = 0;
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  int noiseDb = noiseSuppression ? -20 : 0;
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseDb);
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  if (residualSuppression_) {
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

void EchoCanceller::Process(const int16_t* microphone, const int16_t* reference, int16_t* out) {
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
