// The endpoint volume: the sink's or source's own volume and mute on the server (what the
// desktop's volume control shows). Every call reads or changes the device as it is now.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_ENDPOINT_VOLUME_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_ENDPOINT_VOLUME_H_

#include <string>

#include "platform/core_audio/backend.h"
#include "platform/pulse/pulse_connection.h"

namespace sonavel::platform::pulse {

// AUDCLNT_E_DEVICE_INVALIDATED when the device left or the server does not answer.
HRESULT ReadEndpointVolume(Connection& connection, EDataFlow flow, const std::string& endpoint,
                           EndpointVolumeState* state);
HRESULT SetEndpointLevel(Connection& connection, EDataFlow flow, const std::string& endpoint,
                         float level);
HRESULT SetEndpointMute(Connection& connection, EDataFlow flow, const std::string& endpoint,
                        bool mute);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_ENDPOINT_VOLUME_H_
