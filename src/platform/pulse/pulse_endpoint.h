// An endpoint (IMMDevice): a sink or a source, named by the server. Its audio clients, volume
// controls and session managers are made on the device as it is when they are activated.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_ENDPOINT_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_ENDPOINT_H_

#include <memory>

#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"

namespace sonavel::platform::pulse {

// With one reference for the caller.
IMMDevice* NewEndpoint(std::shared_ptr<Connection> connection, EndpointInfo endpoint);

// The property store of an endpoint (friendly name and description), with one reference.
IPropertyStore* NewPropertyStore(std::string description);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_ENDPOINT_H_
