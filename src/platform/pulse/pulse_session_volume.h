// Session volume: the level and mute of this process's own streams on an endpoint (the
// platform's default audio session), kept for the process and applied to its streams.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_SESSION_VOLUME_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_SESSION_VOLUME_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_connection.h"

namespace sonavel::platform::pulse {

struct SessionVolume {
  float level = 1.0f;
  bool mute = false;
};

// One per backend: it outlives connections, so a new capture finds the level the last one set.
class SessionVolumes {
 public:
  SessionVolume Get(EDataFlow flow, const std::string& endpoint) const;
  void Set(EDataFlow flow, const std::string& endpoint, const SessionVolume& volume);

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<int, std::string>, SessionVolume> volumes_;
};

// Kept for the process, and given to this process's streams on the endpoint now.
void ApplySessionVolume(Connection& connection, EDataFlow flow, const std::string& endpoint,
                        const SessionVolume& volume);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_SESSION_VOLUME_H_
