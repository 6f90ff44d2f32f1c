// The echo canceller behind the voice-capture DMO: libspeexdsp's adaptive filter (16 kHz,
// 10 ms frames, a 200 ms filter) and its preprocessor, which uses the canceller's echo estimate
// to suppress the residual echo and, when asked, suppresses noise (with neither asked it is not
// run). Called from one thread.
#ifndef SONAVEL_PLATFORM_DMO_ECHO_CANCELLER_H_
#define SONAVEL_PLATFORM_DMO_ECHO_CANCELLER_H_

#include <cstddef>
#include <cstdint>

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace sonavel::platform::dmo {

class EchoCanceller {
 public:
  static constexpr uint32_t kRate = 16000;
  static constexpr size_t kFrame = 160;
  static constexpr size_t kFilterLength = 3200;  // 200 ms

  EchoCanceller(bool residualSuppression, bool noiseSuppression);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  bool ok() const { return echo_ != nullptr && !failed_; }
  // The delay of the output against the microphone, in samples: the preprocessor's
  // overlap-add holds one frame.
  size_t DelaySamples() const { return preprocess_ != nullptr ? kFrame : 0; }
  // One frame: the microphone and the reference aligned to it (kFrame samples each).
  void Process(const int16_t* microphone, const int16_t* reference, int16_t* out);
  // A frame without reference: the microphone goes through the canceller with a silent
  // reference (its filter is kept) and the preprocessor.
  void PassThrough(const int16_t* microphone, int16_t* out);

 private:
  SpeexEchoState_* echo_ = nullptr;
  SpeexPreprocessState_* preprocess_ = nullptr;  // none when neither suppression is asked
  bool failed_ = false;
  bool residualSuppression_;
};

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_ECHO_CANCELLER_H_
