// The endpoint volume control: the sink's or source's own volume and mute on the server (what
// the desktop's volume control shows). Every call reads or changes the device as it is now.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_ENDPOINT_VOLUME_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_ENDPOINT_VOLUME_H_

#include <memory>
#include <string>

#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_connection.h"

namespace sonavel::platform::pulse {

// With one reference for the caller.
IAudioEndpointVolume* NewEndpointVolume(std::shared_ptr<Connection> connection, EDataFlow flow,
                                        std::string endpoint);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_ENDPOINT_VOLUME_H_
