// Players: what a Player describes (sim_engine.h) and the running instance the engine mixes.
#ifndef SONAVEL_PLATFORM_SIM_PLAYERS_H_
#define SONAVEL_PLATFORM_SIM_PLAYERS_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sim/sim_engine.h"

namespace sonavel::platform::sim {

class PlayerInstance {
 public:
  virtual ~PlayerInstance() = default;
  // Adds its next `frames` frames (at most the maxFrames it was started with) into `mix`, at the
  // rate and channel count it was started for. False once it has ended.
  virtual bool AddTo(float* mix, size_t frames) = 0;
};

class PlayerDefinition {
 public:
  virtual ~PlayerDefinition() = default;
  // Null when the instance cannot be made (e.g. no converter).
  virtual std::unique_ptr<PlayerInstance> Start(uint32_t rate, uint16_t channels,
                                                size_t maxFrames) const = 0;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_PLAYERS_H_
