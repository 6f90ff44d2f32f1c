// Adding endpoints: checking a configuration and making its endpoint.
#include <cmath>

#include "platform/sim/engine_core.h"
#include "platform/sim/wide_text.h"

namespace sonavel::platform::sim {
namespace {

constexpr uint32_t kMinimumRate = 8000;
constexpr uint32_t kMaximumRate = 384000;
constexpr uint16_t kMaximumChannels = 18;
constexpr REFERENCE_TIME kMaximumPeriod = 5000000;   // 500 ms
constexpr REFERENCE_TIME kMaximumBuffer = 20000000;  // 2 s

// Stores the reason when the caller wants one and returns false, so a failed check can return the
// call directly.
bool Reject(std::string* error, const std::string& reason) {
  if (error != nullptr) {
    *error = reason;
  }
  return false;
}

// The states are bit flags; a combination such as active plus disabled matches none of these and
// is refused.
bool ValidState(DWORD state) {
  return state == DEVICE_STATE_ACTIVE || state == DEVICE_STATE_DISABLED ||
         state == DEVICE_STATE_NOTPRESENT || state == DEVICE_STATE_UNPLUGGED;
}

bool ValidRateAndChannels(uint32_t rate, uint16_t channels) {
  return rate >= kMinimumRate && rate <= kMaximumRate && channels >= 1 &&
         channels <= kMaximumChannels;
}

bool Check(const EndpointConfig& config, std::string* error) {
  if (config.flow != eRender && config.flow != eCapture) {
    return Reject(error, "the flow must be eRender or eCapture");
  }
  if (!ValidState(config.state)) {
    return Reject(error, "the state must be one DEVICE_STATE_ value");
  }
  if (!ValidRateAndChannels(config.mixFormat.sampleRate, config.mixFormat.channels)) {
    return Reject(error, "the mix format needs 8000 to 384000 Hz and 1 to 18 channels");
  }
  // An empty list passes; one bad entry refuses the whole configuration.
  for (const PcmFormat& format : config.supportedFormats) {
    if (!ValidRateAndChannels(format.sampleRate, format.channels)) {
      return Reject(error, "a supported format needs 8000 to 384000 Hz and 1 to 18 channels");
    }
  }
  // These bounds also limit the mix buffers: 500 ms at 384000 Hz is 192000 frames, times the
  // channels.
  if (config.devicePeriod < kMinimumDevicePeriod || config.devicePeriod > kMaximumPeriod) {
    return Reject(error, "the device period must be 3 to 500 ms");
  }
  if (config.renderBufferDuration <= 0 || config.renderBufferDuration > kMaximumBuffer ||
      config.captureBufferDuration <= 0 || config.captureBufferDuration > kMaximumBuffer) {
    return Reject(error, "buffer durations must be above 0 and at most 2 s");
  }
  const VolumeConfig& volume = config.volume;
  // The negated comparisons also refuse NaN, which would slip through tests such as level < 0. Two
  // steps or more keep the highest step index, stepCount - 1, above zero.
  if (!(volume.minDb <= volume.maxDb) || !(volume.incrementDb > 0.0f) || volume.stepCount < 2 ||
      !(volume.level >= 0.0f && volume.level <= 1.0f)) {
    return Reject(error,
                  "the volume needs min <= max, an increment above 0, 2 steps or more "
                  "and a level of 0 to 1");
  }
  return true;
}

}  // namespace

// Call it with the engine lock held. The list changes only after each check and conversion has
// succeeded, so a refusal leaves the engine as it was.
bool EngineCore::AddEndpointLocked(const EndpointConfig& config, std::string* error) {
  if (config.id.empty()) {
    return Reject(error, "an endpoint needs an id");
  }
  // Ids must be unique because Find returns the first match.
  if (Find(config.id)) {
    return Reject(error, "an endpoint with the id \"" + config.id + "\" exists");
  }
  if (!Check(config, error)) {
    return false;
  }
  std::wstring id;
  std::wstring name;
  std::wstring description;
  // "Speakers (Desk)" gives "Speakers". Without " (" find returns npos and substr keeps the whole
  // name.
  const std::string shortName = config.friendlyName.substr(0, config.friendlyName.find(" ("));
  if (!WideFromUtf8(config.id, &id) || !WideFromUtf8(config.friendlyName, &name) ||
      !WideFromUtf8(shortName, &description)) {
    return Reject(error, "the id and the name must be UTF-8");
  }
  auto endpoint =
      std::make_shared<Endpoint>(config, std::move(id), std::move(name), std::move(description));
  endpoints.push_back(std::move(endpoint));
  // The engine thread may be in a long idle wait; waking it makes it look at the new endpoint now.
  Wake();
  return true;
}

}  // namespace sonavel::platform::sim
