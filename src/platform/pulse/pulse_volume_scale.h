// The platform's scalar volume level (0.0 to 1.0) on the server's volume scale. The server's
// volume steps are perceptual (100% is PA_VOLUME_NORM, 50% sounds about half as loud), as the
// platform's scalar level is, so the mapping is linear between the two.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_VOLUME_SCALE_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_VOLUME_SCALE_H_

#include <pulse/volume.h>

#include <algorithm>
#include <cmath>

namespace sonavel::platform::pulse {

// Steps of the endpoint volume control: 0% to 100% in 1% steps.
constexpr unsigned kVolumeStepCount = 101;

inline pa_volume_t VolumeFromLevel(float level) {
  return static_cast<pa_volume_t>(std::lround(static_cast<double>(level) * PA_VOLUME_NORM));
}

// Volumes above 100% (the server allows them) read as the top of the scale.
inline float LevelFromVolume(pa_volume_t volume) {
  return std::min(1.0f, static_cast<float>(volume) / static_cast<float>(PA_VOLUME_NORM));
}

// Levels outside the scale (and NaN) are refused by the callers.
inline bool IsValidLevel(float level) {
  return level >= 0.0f && level <= 1.0f;
}

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_VOLUME_SCALE_H_
