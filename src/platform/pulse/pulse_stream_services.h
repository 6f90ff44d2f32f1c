// What an initialised audio client hands out through GetService: the capture client, the
// render client and the clock of its stream. Each holds the stream, so the stream lives as
// long as the client or any of them.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_STREAM_SERVICES_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_STREAM_SERVICES_H_

#include <memory>

#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/pulse_playback_stream.h"

namespace sonavel::platform::pulse {

// Each with one reference for the caller.
IAudioCaptureClient* NewCaptureClient(std::shared_ptr<CaptureStream> stream);
IAudioRenderClient* NewRenderClient(std::shared_ptr<PlaybackStream> stream);
IAudioClock* NewAudioClock(std::shared_ptr<PulseStream> stream);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_STREAM_SERVICES_H_
