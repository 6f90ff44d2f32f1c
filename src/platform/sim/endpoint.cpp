/*
 * Turns an endpoint's configured period and mix rate into frame counts. The constructor sizes both
 * mix buffers for the longest period, and NextPeriodFrames stays within that size.
 */
#include "platform/sim/endpoint.h"

namespace sonavel::platform::sim {
namespace {

constexpr uint64_t kUnitsPerSecond = 10000000;  // REFERENCE_TIME units

// Rounds up: 3 ms at 44100 Hz is 132.3 frames, so 133.
size_t MaxPeriodFrames(const EndpointConfig& config) {
  return static_cast<size_t>(
      (static_cast<uint64_t>(config.devicePeriod) * config.mixFormat.sampleRate + kUnitsPerSecond -
       1) /
      kUnitsPerSecond);
}

}  // namespace

Endpoint::Endpoint(const EndpointConfig& endpointConfig, std::wstring id, std::wstring name,
                   std::wstring description)
    : config(endpointConfig),
      wideId(std::move(id)),
      wideName(std::move(name)),
      wideDescription(std::move(description)),
      maxPeriodFrames(MaxPeriodFrames(endpointConfig)),
      state(endpointConfig.state),
      volumeLevel(endpointConfig.volume.level),
      volumeMute(endpointConfig.volume.mute),
      mix(maxPeriodFrames * endpointConfig.mixFormat.channels),
      sessionMix(mix.size()) {}

// Carries the fraction over: at 132.3 frames a period it returns 132 three times, then 133, so the
// rate holds without drift.
size_t Endpoint::NextPeriodFrames() {
  periodRemainder += static_cast<uint64_t>(config.devicePeriod) * config.mixFormat.sampleRate;
  const size_t frames = static_cast<size_t>(periodRemainder / kUnitsPerSecond);
  periodRemainder %= kUnitsPerSecond;
  return frames;
}

}  // namespace sonavel::platform::sim
