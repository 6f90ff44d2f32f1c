// Stream formats: what a WAVEFORMATEX asks for, what an endpoint supports exactly, the closest
// supported format, and the records handed out to callers.
#ifndef SONAVEL_PLATFORM_SIM_FORMAT_H_
#define SONAVEL_PLATFORM_SIM_FORMAT_H_

#include <optional>

#include "platform/sim/sim_engine.h"

namespace sonavel::platform::sim {

enum class SampleType { kInt16, kFloat32, kOtherPcm, kOtherFloat };

// A well-formed request (consistent sizes, a known sample type, a sane rate and channel count).
struct StreamFormat {
  SampleType type;
  uint16_t bitsPerSample;
  uint32_t sampleRate;
  uint16_t channels;
  uint16_t blockAlign;
};

// Empty for records that make no sense (unknown tag or sub-format, inconsistent sizes...).
std::optional<StreamFormat> ParseFormat(const WAVEFORMATEX& format);

// The engine streams exactly these: a listed 16-bit PCM format, or the mix format itself.
bool IsExactlySupported(const EndpointConfig& endpoint, const StreamFormat& format);

// The supported format nearest to the request: nearest rate first, then channel count.
StreamFormat ClosestSupported(const EndpointConfig& endpoint, const StreamFormat& format);

StreamFormat MixStreamFormat(const MixFormat& mix);

// A CoTaskMemAlloc'd record: plain WAVEFORMATEX for 16-bit PCM, WAVEFORMATEXTENSIBLE otherwise.
WAVEFORMATEX* NewFormatRecord(const StreamFormat& format);

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_FORMAT_H_
