// The simulated engine as a backend of the Core Audio objects (platform/core_audio/backend.h).
#ifndef SONAVEL_PLATFORM_SIM_SIM_BACKEND_H_
#define SONAVEL_PLATFORM_SIM_SIM_BACKEND_H_

#include <memory>

#include "platform/core_audio/backend.h"

namespace sonavel::platform::sim {

// A backend named "sim" showing the process-wide engine (sim_engine.h).
std::shared_ptr<AudioBackend> CreateSimBackend();

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_SIM_BACKEND_H_
