// The echo canceller behind the voice-capture DMO: libspeexdsp's adaptive filter (16 kHz,
// 10 ms frames, a 200 ms filter) and its preprocessor, which uses the canceller's echo estimate
// to suppress the residual echo and, when asked, suppresses noise. Called from one thread.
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

  bool ok() const { return echo_ != nullptr && preprocess_ != nullptr; }
  // One frame: the microphone and the reference aligned to it (kFrame samples each).
  void Process(const int16_t* microphone, const int16_t* reference, int16_t* out);
  // A frame without reference: the microphone goes through with the preprocessor alone.
  void PassThrough(const int16_t* microphone, int16_t* out);

 private:
  SpeexEchoState_* echo_ = nullptr;
  SpeexPreprocessState_* preprocess_ = nullptr;
  bool residualSuppression_;
};

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_ECHO_CANCELLER_H_
