// The backends this build has, as a plain table, and the process's choice among them.
//
// SONAVEL_AUDIO_BACKEND=<name> chooses one (tried again at each enumerator creation, so a
// server that comes up later is found); unset or "auto", the first backend whose probe answers
// (PulseAudio when a server answers within a short time), else no backend: an enumerator with
// no endpoints, as on a machine without sound cards. The simulated engine is used only when
// chosen by name. Every choice that is not the obvious one leaves a note saying why.
#ifndef SONAVEL_PLATFORM_BACKENDS_REGISTRY_H_
#define SONAVEL_PLATFORM_BACKENDS_REGISTRY_H_

#include <memory>
#include <string>

#include "platform/core_audio/backend.h"

namespace sonavel {
namespace platform {

struct BackendEntry {
  const char* name;
  // Null: never chosen automatically. Otherwise true when the backend can serve now (bounded,
  // cheap); false with the reason.
  bool (*probe)(std::string* reason);
  // A new backend, or null with the reason.
  std::shared_ptr<AudioBackend> (*create)(std::string* reason);
};

// The table, in the order of the automatic choice; `count` receives its size.
const BackendEntry* AudioBackends(size_t* count);

// "pulse, sim" (the names for messages).
std::string AudioBackendNames();

// A backend with no endpoints: what the process sees without a sound server.
std::shared_ptr<AudioBackend> CreateNoDevicesBackend();

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_BACKENDS_REGISTRY_H_
