// The simulated engine as a backend of the Core Audio objects (platform/core_audio/backend.h).
#ifndef SONAVEL_PLATFORM_SIM_SIM_BACKEND_H_
#define SONAVEL_PLATFORM_SIM_SIM_BACKEND_H_

#include <memory>

#include "platform/core_audio/backend.h"

namespace sonavel::platform::sim {

// A backend named "sim" showing the process-wide engine (sim_engine.h).
std::shared_ptr<AudioBackend> CreateSimBackend();

// Once per process, when SONAVEL_SIM_PLAY is set: every render endpoint plays "programme" (the
// built-in programme) or the 16-bit WAV file it names, looped, so that a host that has only the
// shared library captures sound from the simulated engine. Unset, or a file that cannot be read:
// nothing plays.
void PlayFromEnvironment();

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_SIM_BACKEND_H_
