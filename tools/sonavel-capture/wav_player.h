// A player of the simulated engine that streams a WAV file from disk, looped: memory stays at a
// few periods whatever the file's length.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_PLAYER_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_PLAYER_H_

#include <optional>
#include <string>

#include "platform/sim/sim_engine.h"

namespace sonavel_capture {

// Empty with a reason (no path in it) when the file cannot be played.
std::optional<sonavel::platform::sim::Player> StreamWavFile(const std::string& path,
                                                            std::string* reason);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_PLAYER_H_
