// Endpoint enumeration: the device enumerator and its endpoint collections. Lists are read from
// the server at each call; a collection is a snapshot in the server's order.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_ENUMERATOR_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_ENUMERATOR_H_

#include <memory>

#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_connection_source.h"

namespace sonavel::platform::pulse {

// With one reference for the caller. The enumerator reconnects through `source` when its
// connection has been lost (the server restarted, say).
IMMDeviceEnumerator* NewEnumerator(std::shared_ptr<ConnectionSource> source,
                                   std::shared_ptr<Connection> connection);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_ENUMERATOR_H_
