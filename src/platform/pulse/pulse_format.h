// Stream formats as the platform's shared mode answers them on a server device: exact support
// for the device's own rate and channel count, as 16-bit PCM or in the device's own sample
// format (its mix format); every other format has the 16-bit one as closest match.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_FORMAT_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_FORMAT_H_

#include "platform/pulse/pulse_library.h"

#include "platform/core_audio/wave_format.h"

namespace sonavel::platform::pulse {

// True with the stream's sample spec in *spec when the device streams `format` as it is.
bool IsExactFormat(const AudioFormat& format, const pa_sample_spec& device, pa_sample_spec* spec);

// The server's sample spec for a 16-bit or other format it converts; false when it has none.
bool SampleSpecOf(const AudioFormat& format, pa_sample_spec* spec);

// The device's mix format: its rate, channel count and sample format (float for formats the
// platform has no record for), with the speaker positions of its channel map.
AudioFormat MixFormatOf(const pa_sample_spec& device, const pa_channel_map& channelMap);

// 16-bit PCM at the device's rate and channel count (the closest match).
AudioFormat ClosestFormatOf(const pa_sample_spec& device);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_FORMAT_H_
