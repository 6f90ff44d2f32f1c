// The echo canceller behind the voice-capture DMO: libspeexdsp's adaptive filter (16 kHz,
// 10 ms frames, a 180 ms filter), then what suppresses the echo it leaves. With residual echo
// suppression alone that is our own suppressor (residual_echo_suppressor.h, 5 ms of delay);
// with noise suppression asked it is libspeexdsp's preprocessor, which does both (10 ms of
// delay); with neither, nothing follows the filter. Called from one thread.
#ifndef SONAVEL_PLATFORM_DMO_ECHO_CANCELLER_H_
#define SONAVEL_PLATFORM_DMO_ECHO_CANCELLER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/dmo/residual_echo_suppressor.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace sonavel::platform::dmo {

class EchoCanceller {
 public:
  static constexpr uint32_t kRate = 16000;
  static constexpr size_t kFrame = 160;
  // 180 ms: an echo path of 40 ms delay and 140 ms of its tail; in a room of RT60 250 ms the
  // echo beyond that is 36 dB under the whole path's (30 dB with a 70 ms delay), out of reach
  // of the 26 dB the linear filter attains there. 200 ms costs a tenth more for no measurable
  // gain (docs/design-notes.md).
  static constexpr size_t kFilterLength = 2880;
  static_assert(kFrame == ResidualEchoSuppressor::kFrame, "the suppressor takes whole frames");

  // filterLength: the adaptive filter's length in samples (the echo path it can model).
  EchoCanceller(bool residualSuppression, bool noiseSuppression,
                size_t filterLength = kFilterLength);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  bool ok() const { return echo_ != nullptr && !failed_; }
  // The delay of the output against the microphone, in samples: the suppressor's overlap-add
  // holds half a frame, the preprocessor's a whole one.
  size_t DelaySamples() const;
  // One frame: the microphone and the reference aligned to it (kFrame samples each).
  void Process(const int16_t* microphone, const int16_t* reference, int16_t* out);
  // A frame without reference: the microphone goes through the canceller with a silent
  // reference (its filter is kept) and whatever follows it, so the delay stays the same.
  void PassThrough(const int16_t* microphone, int16_t* out);

 private:
  SpeexEchoState_* echo_ = nullptr;
  SpeexPreprocessState_* preprocess_ = nullptr;       // with noise suppression asked
  std::unique_ptr<ResidualEchoSuppressor> residual_;  // with residual suppression alone
  std::array<int16_t, kFrame> linear_{};              // the filter's output, for the suppressor
  bool failed_ = false;
};

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_ECHO_CANCELLER_H_
