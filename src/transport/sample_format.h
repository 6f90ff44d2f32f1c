// Conversions between the 16-bit PCM the devices and the host use and the converter's floats.
#ifndef SONAVEL_TRANSPORT_SAMPLE_FORMAT_H_
#define SONAVEL_TRANSPORT_SAMPLE_FORMAT_H_

#include <cstdint>

namespace sonavel {

// Full scale in is 1/32768 ...
inline float Pcm16ToFloat(int16_t sample) {
  return static_cast<float>(sample) * 3.0517578125e-05f;
}

// ... and 32767 out, so a full-scale negative sample comes back as -32767. Out-of-range values
// clip; in-range values truncate toward zero.
inline int16_t FloatToPcm16(float sample) {
  const float scaled = sample * 32767.0f;
  if (scaled > 32767.0f) {
    return 32767;
  }
  if (scaled < -32768.0f) {
    return -32768;
  }
  return static_cast<int16_t>(scaled);
}

}  // namespace sonavel

#endif  // SONAVEL_TRANSPORT_SAMPLE_FORMAT_H_
