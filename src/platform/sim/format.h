// The engine's stream formats: the sample layouts its streams convert, what an endpoint
// delivers exactly, and the closest format it delivers.
#ifndef SONAVEL_PLATFORM_SIM_FORMAT_H_
#define SONAVEL_PLATFORM_SIM_FORMAT_H_

#include "platform/core_audio/wave_format.h"
#include "platform/sim/sim_engine.h"

namespace sonavel::platform::sim {

enum class SampleType { kInt16, kFloat32, kOtherPcm, kOtherFloat };

struct StreamFormat {
  SampleType type;
  uint16_t bitsPerSample;
  uint32_t sampleRate;
  uint16_t channels;
  uint16_t blockAlign;
};

StreamFormat StreamFormatOf(const AudioFormat& format);
AudioFormat AudioFormatOf(const StreamFormat& format);

// The engine streams exactly these: a listed 16-bit PCM format, or the mix format itself.
bool IsExactlySupported(const EndpointConfig& endpoint, const AudioFormat& format);

// The supported format nearest to the request: nearest rate first, then channel count.
AudioFormat ClosestSupported(const EndpointConfig& endpoint, const AudioFormat& format);

AudioFormat MixAudioFormat(const MixFormat& mix);

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_FORMAT_H_
