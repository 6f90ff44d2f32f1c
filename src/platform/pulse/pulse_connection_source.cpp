/*
 * Shares one connection among callers under a mutex: the weakly held one is reused while usable,
 * otherwise another is opened with the same session volumes while further callers wait.
 */
#include "platform/pulse/pulse_connection_source.h"

#include "platform/pulse/pulse_session_volume.h"

namespace sonavel::platform::pulse {

ConnectionSource::ConnectionSource() : sessions_(std::make_shared<SessionVolumes>()) {}

std::shared_ptr<Connection> ConnectionSource::Get(Deadline deadline, std::string* error) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<Connection> connection = current_.lock();
  if (connection != nullptr && connection->Usable()) {
    return connection;
  }
  connection = Connection::Open(sessions_, deadline, error);
  // A failed open stores null, so the next call tries again.
  current_ = connection;
  return connection;
}

}  // namespace sonavel::platform::pulse
