// Sample conversions between client formats (16-bit integer, 32-bit float) and the engine's
// float mix, and channel mapping. 16-bit samples map to floats exactly (s / 32768) and back, so
// a single source keeps every bit.
#ifndef SONAVEL_PLATFORM_SIM_SAMPLE_CONVERSION_H_
#define SONAVEL_PLATFORM_SIM_SAMPLE_CONVERSION_H_

#include <cstddef>
#include <cstdint>

#include "platform/sim/format.h"

namespace sonavel::platform::sim {

// Interleaved client frames (kInt16 or kFloat32) to floats, same channel count.
void ClientToFloat(const uint8_t* in, SampleType type, size_t samples, float* out);
// Floats to client frames, rounding and clamping for 16-bit.
void FloatToClient(const float* in, size_t samples, SampleType type, uint8_t* out);
int16_t FloatToInt16(float value);

// Adds `frames` frames of `inChannels` into `out` of `outChannels`: the same channels where both
// have them, a mono source on every output channel, a mono output the mean of the input.
void AddMappedChannels(const float* in, uint16_t inChannels, size_t frames, float* out,
                       uint16_t outChannels);
// As AddMappedChannels, but writes instead of adding.
void MapChannels(const float* in, uint16_t inChannels, size_t frames, float* out,
                 uint16_t outChannels);

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_SAMPLE_CONVERSION_H_
