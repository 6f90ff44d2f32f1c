// Where a backend's objects get their connection: the one in use while it is usable, a new one
// once it is gone (the server restarted, or every object was released).
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_CONNECTION_SOURCE_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_CONNECTION_SOURCE_H_

#include <memory>
#include <mutex>
#include <string>

#include "platform/pulse/pulse_connection.h"

namespace sonavel::platform::pulse {

class ConnectionSource {
 public:
  ConnectionSource();

  // Null with a reason in *error (when not null) when no server answers before the deadline.
  std::shared_ptr<Connection> Get(Deadline deadline, std::string* error);

 private:
  std::mutex mutex_;
  // Not owned: the main-loop thread ends with the last object that holds the connection.
  std::weak_ptr<Connection> current_;
  const std::shared_ptr<SessionVolumes> sessions_;
};

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_CONNECTION_SOURCE_H_
