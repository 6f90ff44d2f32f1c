// The PulseAudio backend of the Core Audio objects: sinks are render endpoints, non-monitor
// sources are capture endpoints, and a loopback stream records a sink's monitor. Works with any
// server speaking the PulseAudio protocol (PulseAudio, PipeWire's pipewire-pulse).
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_BACKEND_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_BACKEND_H_

#include <memory>
#include <string>

#include "platform/core_audio/backend.h"

namespace sonavel::platform::pulse {

// Connects to the server named by the environment (PULSE_SERVER or the default). Null with a
// reason in *error (when error is not null) when no server answers within a second.
std::shared_ptr<AudioBackend> CreatePulseBackend(std::string* error);

// True when a server answers within timeoutMs. Never spawns a server, never blocks longer.
// Otherwise false, with the reason (no libpulse, or no server) in *reason when not null.
bool PulseServerAnswers(int timeoutMs, std::string* reason = nullptr);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_BACKEND_H_
