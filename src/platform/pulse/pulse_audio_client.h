// The audio client of an endpoint: format answers before Initialize, then the stream it opens
// (loopback, capture or render) and the services on it.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_AUDIO_CLIENT_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_AUDIO_CLIENT_H_

#include <memory>

#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"

namespace sonavel::platform::pulse {

// Device period of every endpoint: the server is asked for fragments of this length.
constexpr REFERENCE_TIME kDevicePeriod = 100000;        // 10 ms
constexpr REFERENCE_TIME kMinimumDevicePeriod = 30000;  // 3 ms
// Buffers of clients that ask for less (Initialize with a duration of 0).
constexpr REFERENCE_TIME kMinimumCaptureBuffer = 1000000;  // 100 ms
constexpr REFERENCE_TIME kMinimumRenderBuffer = 200000;    // 20 ms

// With one reference for the caller.
IAudioClient* NewAudioClient(std::shared_ptr<Connection> connection, EndpointInfo endpoint);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_AUDIO_CLIENT_H_
