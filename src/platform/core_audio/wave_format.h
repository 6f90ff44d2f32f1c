// Format records: what a WAVEFORMATEX (plain or extensible, with its sub-format and channel
// mask) describes, and the CoTaskMemAlloc'd records handed to callers.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_WAVE_FORMAT_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_WAVE_FORMAT_H_

#include <cstdint>
#include <optional>

#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {

enum class SampleKind { kPcm, kFloat };

struct AudioFormat {
  SampleKind kind = SampleKind::kPcm;
  uint16_t containerBits = 16;
  uint16_t validBits = 16;
  uint32_t sampleRate = 48000;
  uint16_t channels = 2;
  uint32_t channelMask = 0;  // 0: the usual speakers for the channel count

  uint16_t blockAlign() const { return static_cast<uint16_t>(channels * (containerBits / 8)); }
  bool IsPcm16() const {
    return kind == SampleKind::kPcm && containerBits == 16 && validBits == 16;
  }
  bool IsFloat32() const {
    return kind == SampleKind::kFloat && containerBits == 32 && validBits == 32;
  }
  // Same samples, rate and channel count (the mask does not change the stream).
  bool SameStream(const AudioFormat& other) const {
    return kind == other.kind && containerBits == other.containerBits &&
           validBits == other.validBits && sampleRate == other.sampleRate &&
           channels == other.channels;
  }
};

// The range of formats the platform takes at all: 1 kHz to 384 kHz, 1 to 18 channels (one per
// speaker position).
constexpr uint32_t kMinimumSampleRate = 1000;
constexpr uint32_t kMaximumSampleRate = 384000;
constexpr uint16_t kMaximumChannels = 18;

AudioFormat Pcm16Format(uint32_t sampleRate, uint16_t channels);
AudioFormat Float32Format(uint32_t sampleRate, uint16_t channels);

// Empty for records that make no sense (unknown tag or sub-format, inconsistent sizes, more
// valid bits than the container holds) or that lie outside the range above.
std::optional<AudioFormat> ParseWaveFormat(const WAVEFORMATEX& format);

// The usual speaker positions for a channel count (mono: front centre).
uint32_t DefaultChannelMask(uint16_t channels);

// A CoTaskMemAlloc'd record: plain WAVEFORMATEX for 16-bit PCM, WAVEFORMATEXTENSIBLE otherwise.
// Null when out of memory.
WAVEFORMATEX* NewWaveFormat(const AudioFormat& format);

// The sub-format GUIDs of the extensible record.
GUID SubFormatGuid(uint16_t formatTag);
bool SameGuid(const GUID& a, const GUID& b);

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_WAVE_FORMAT_H_
