/*
 * Remembers a level and mute for each flow and endpoint, and passes a change on to a connection's
 * listeners.
 */
#include "platform/pulse/pulse_session_volume.h"

#include <utility>

namespace sonavel::platform::pulse {

SessionVolume SessionVolumes::Get(EDataFlow flow, const std::string& endpoint) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = volumes_.find({flow, endpoint});
  return found != volumes_.end() ? found->second : SessionVolume{};
}

void SessionVolumes::Set(EDataFlow flow, const std::string& endpoint, const SessionVolume& volume) {
  std::lock_guard<std::mutex> guard(mutex_);
  volumes_[{flow, endpoint}] = volume;
}

void ApplySessionVolume(Connection& connection, EDataFlow flow, const std::string& endpoint,
                        const SessionVolume& volume) {
  // Stored before the listeners are told: a stream that is not ready yet skips the call and reads
  // the stored value in WaitUntilReady.
  connection.sessions()->Set(flow, endpoint, volume);
  Connection::Lock lock(connection);
  connection.ForEachListener(
      [&](ConnectionListener* listener) { listener->OnSessionVolume(flow, endpoint, volume); });
}

}  // namespace sonavel::platform::pulse
