// The simulated room: a capture endpoint (a microphone) that hears a render endpoint (the
// speakers) through an echo path, plus background noise, with its own sample clock running a
// given number of ppm fast or slow against the engine's. A near-end talker is a player on the
// capture endpoint (SimEngine::Play). Tests and benchmarks make echo with it.
#ifndef SONAVEL_PLATFORM_SIM_SIM_ROOM_H_
#define SONAVEL_PLATFORM_SIM_SIM_ROOM_H_

#include <cstdint>
#include <string>

namespace sonavel::platform::sim {

struct RoomConfig {
  std::string renderId;       // the endpoint heard through the echo path; empty: none
  double echoDelayMs = 40.0;  // from the speaker to the microphone (0..1000)
  double rt60Ms = 250.0;      // decay of the impulse response to -60 dB (0: direct path only)
  double echoGainDb = -6.0;   // energy gain of the whole echo path
  double noiseDbfs = -200.0;  // RMS of white background noise; -200 and below: none
  double clockPpm = 0.0;      // the microphone's sample clock against the engine (+: fast)
  uint32_t seed = 1;          // of the impulse response and the noise
};

// False with a reason for an unknown capture endpoint, an unknown render endpoint or values out
// of range. Replaces a room the endpoint had.
bool SetRoom(const std::string& captureId, const RoomConfig& config, std::string* error = nullptr);
// Changes the echo path's delay while streaming. False without a room.
bool SetEchoDelay(const std::string& captureId, double delayMs);
bool ClearRoom(const std::string& captureId);

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_SIM_ROOM_H_
