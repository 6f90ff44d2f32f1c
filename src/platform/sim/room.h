// A room (sim_room.h) at work: it hears each period its render endpoint mixes and adds echo and
// noise to each period of its capture endpoint. Guarded by the engine lock.
#ifndef SONAVEL_PLATFORM_SIM_ROOM_H_
#define SONAVEL_PLATFORM_SIM_ROOM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "platform/sim/sim_room.h"

namespace sonavel::platform::sim {

struct Endpoint;

class Room {
 public:
  Room(const RoomConfig& config, std::shared_ptr<const Endpoint> render, uint32_t renderRate,
       uint16_t renderChannels, size_t renderPeriodFrames, uint32_t captureRate);

  const Endpoint* source() const { return source_.get(); }
  // The capture endpoint's period in real time: shorter when its clock runs fast.
  std::chrono::nanoseconds Period(std::chrono::nanoseconds nominal) const;
  void SetDelay(double delayMs);

  // One period of the render endpoint's mix.
  void Hear(const float* mix, size_t frames);
  // Adds echo and noise to one period of the capture endpoint's signal.
  void AddTo(float* mix, size_t frames, uint16_t channels);

 private:
  float NextSpeakerSample();  // the speaker's sound at the microphone's next sample time

  std::shared_ptr<const Endpoint> source_;  // kept, so that its address names only it
  uint16_t renderChannels_;
  double lead_;        // render samples the microphone stays behind what was played
  double clockScale_;  // microphone samples per nominal sample
  double step_;        // render samples per microphone sample
  // What the speaker played (mono, render rate): ring of absolute sample indices.
  std::vector<float> played_;
  uint64_t written_ = 0;
  double readPosition_ = -1.0;  // negative: not started
  // The speaker's sound at the microphone's rate, and the echo path over it.
  std::vector<float> heard_;
  uint64_t heardCount_ = 0;
  size_t delaySamples_ = 0;
  uint32_t captureRate_;
  std::vector<uint32_t> tapOffsets_;
  std::vector<float> tapGains_;
  float noiseRms_;
  std::mt19937 random_;
  std::normal_distribution<float> gauss_{0.0f, 1.0f};
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_ROOM_H_
