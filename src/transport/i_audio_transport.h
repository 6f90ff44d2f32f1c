// The library's own sink for delivered blocks, and the times that travel with a block.
#ifndef SONAVEL_TRANSPORT_I_AUDIO_TRANSPORT_H_
#define SONAVEL_TRANSPORT_I_AUDIO_TRANSPORT_H_

#include <cstdint>

namespace sonavel {

// Passed on to the host callback as its third and fourth arguments; always 0 today.
struct AudioDataTimes {
  int64_t first;
  int64_t second;
};

class IAudioTransport {
 public:
  virtual ~IAudioTransport() = default;

  // Delivers one block of length bytes; reserved is always 0.
  virtual bool OnAudioData(char* data, int reserved, int64_t length, const AudioDataTimes* times) {
    (void)data, (void)reserved, (void)length, (void)times;
    return true;
  }

  // Keep the interface's slot order; the library never calls them.
  virtual bool ReservedOperation1(int32_t a, int32_t b, int32_t c, int32_t d) {
    (void)a, (void)b, (void)c, (void)d;
    return true;
  }
  virtual bool ReservedOperation2(int32_t a, int32_t b, int32_t c, int32_t d) {
    (void)a, (void)b, (void)c, (void)d;
    return true;
  }
};

}  // namespace sonavel

#endif  // SONAVEL_TRANSPORT_I_AUDIO_TRANSPORT_H_
