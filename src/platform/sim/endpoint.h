// An endpoint of the engine: its configuration, its run-time state (streams, players, cable,
// volume, clock) and its counters. Everything but the constant parts is guarded by the engine
// lock (EngineCore::mutex).
#ifndef SONAVEL_PLATFORM_SIM_ENDPOINT_H_
#define SONAVEL_PLATFORM_SIM_ENDPOINT_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/cable.h"
#include "platform/sim/players.h"
#include "platform/sim/room.h"
#include "platform/sim/sim_engine.h"

namespace sonavel::platform::sim {

class Stream;

struct PlayerSlot {
  PlayerHandle handle;
  std::unique_ptr<PlayerInstance> instance;
  // The application it plays for: a session of the endpoint (SimEngine::Play with one).
  bool hasApplication = false;
  Application application;
};

struct Endpoint {
  Endpoint(const EndpointConfig& config, std::wstring id, std::wstring name,
           std::wstring description);

  // Frames of the next period at the mix rate (periods of a fractional frame count alternate).
  size_t NextPeriodFrames();
  uint16_t MixChannels() const { return config.mixFormat.channels; }
  bool Active() const { return state == DEVICE_STATE_ACTIVE && !removed; }

  // Constant after creation.
  const EndpointConfig config;
  const std::wstring wideId;
  const std::wstring wideName;         // empty: no friendly name
  const std::wstring wideDescription;  // the friendly name up to " ("
  const size_t maxPeriodFrames;

  DWORD state;
  bool removed = false;
  // Bumped whenever the endpoint stops being active: clients made before are invalid for good.
  uint64_t generation = 0;
  bool stalled = false;

  float volumeLevel;
  bool volumeMute;
  float sessionLevel = 1.0f;
  bool sessionMute = false;

  std::vector<Stream*> streams;  // initialised audio clients' streams
  std::vector<PlayerSlot> players;
  std::shared_ptr<Endpoint> cableSource;  // capture endpoints: the render endpoint heard
  std::unique_ptr<Cable> cable;
  std::unique_ptr<Room> room;  // capture endpoints: echo, noise and clock (sim_room.h)

  size_t tapLimit = 0;  // samples
  std::vector<int16_t> tap;

  Counters counters;

  // The engine clock's schedule for this endpoint.
  uint64_t scheduledRun = 0;  // run of the engine thread that scheduled it
  std::chrono::steady_clock::time_point nextTick;
  uint64_t periodRemainder = 0;
  std::vector<float> mix;         // one period at the mix format
  std::vector<float> sessionMix;  // one session's period, for its loopback streams
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_ENDPOINT_H_
