// Stream formats as the platform's shared mode answers them on a server device: exact support
// for the device's own rate and channel count, as 16-bit PCM or in the device's own sample
// format (its mix format); every other well-formed format has the 16-bit one as closest match.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_FORMAT_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_FORMAT_H_

#include "platform/pulse/pulse_library.h"

#include "platform/core_audio/core_audio.h"

namespace sonavel::platform::pulse {

enum class FormatCheck {
  kExact,      // *spec is what the stream uses
  kClosest,    // well formed, not streamed as is: the closest format is the 16-bit one
  kMalformed,  // inconsistent sizes, unknown tag...
};

FormatCheck CheckFormat(const WAVEFORMATEX& format, const pa_sample_spec& device,
                        pa_sample_spec* spec);

// The device's mix format: its rate, channel count and sample format (float for formats the
// platform has no record for). CoTaskMemAlloc'd; plain for 16-bit PCM, extensible otherwise.
WAVEFORMATEX* NewMixFormat(const pa_sample_spec& device, const pa_channel_map& channelMap);

// 16-bit PCM at the device's rate and channel count (the closest match), CoTaskMemAlloc'd.
WAVEFORMATEX* NewClosestFormat(const pa_sample_spec& device);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_FORMAT_H_
