/*
 * Converts samples between client bytes and floats, and copies or mixes interleaved frames between
 * channel layouts. Both channel functions share one template, whose flag picks adding or
 * overwriting, so their mapping rules cannot drift apart.
 */
#include "platform/sim/sample_conversion.h"

#include <cmath>
#include <cstring>

namespace sonavel::platform::sim {
namespace {

constexpr float kInt16Scale = 32768.0f;

// The order of the cases matters: equal counts copy straight through, so the two mono cases below
// only see differing layouts.
template <bool kAdd>
void Map(const float* in, uint16_t inChannels, size_t frames, float* out, uint16_t outChannels) {
  auto put = [](float& target, float value) {
    if constexpr (kAdd) {
      target += value;
    } else {
      target = value;
    }
  };
  for (size_t frame = 0; frame < frames; ++frame) {
    const float* source = in + frame * inChannels;
    float* target = out + frame * outChannels;
    if (inChannels == outChannels) {
      for (uint16_t c = 0; c < outChannels; ++c) {
        put(target[c], source[c]);
      }
    } else if (outChannels == 1) {
      float sum = 0.0f;
      for (uint16_t c = 0; c < inChannels; ++c) {
        sum += source[c];
      }
      // Averaging keeps the level in range: 0.2 and 0.4 give 0.3.
      put(target[0], sum / inChannels);
    } else if (inChannels == 1) {
      for (uint16_t c = 0; c < outChannels; ++c) {
        put(target[c], source[0]);
      }
    } else {
      for (uint16_t c = 0; c < outChannels; ++c) {
        // Extra output channels become silent when writing and stay unchanged when adding; extra
        // input channels are dropped.
        put(target[c], c < inChannels ? source[c] : 0.0f);
      }
    }
  }
}

}  // namespace

// 0.5 gives 16384. 1.0 scales to 32768, one above the largest value, and is clamped to 32767.
// Clamping comes before the cast, which is undefined for values out of range.
int16_t FloatToInt16(float value) {
  const float scaled = std::nearbyint(value * kInt16Scale);
  if (!(scaled > -32768.0f)) {  // also catches NaN
    return -32768;
  }
  if (scaled > 32767.0f) {
    return 32767;
  }
  return static_cast<int16_t>(scaled);
}

void ClientToFloat(const uint8_t* in, SampleType type, size_t samples, float* out) {
  if (type == SampleType::kFloat32) {
    std::memcpy(out, in, samples * sizeof(float));
    return;
  }
  for (size_t i = 0; i < samples; ++i) {
    int16_t sample;
    // Copied bytewise because `in` need not be aligned for 16-bit access.
    std::memcpy(&sample, in + 2 * i, sizeof sample);
    out[i] = static_cast<float>(sample) / kInt16Scale;
  }
}

void FloatToClient(const float* in, size_t samples, SampleType type, uint8_t* out) {
  if (type == SampleType::kFloat32) {
    std::memcpy(out, in, samples * sizeof(float));
    return;
  }
  for (size_t i = 0; i < samples; ++i) {
    const int16_t sample = FloatToInt16(in[i]);
    std::memcpy(out + 2 * i, &sample, sizeof sample);
  }
}

void AddMappedChannels(const float* in, uint16_t inChannels, size_t frames, float* out,
                       uint16_t outChannels) {
  Map<true>(in, inChannels, frames, out, outChannels);
}

void MapChannels(const float* in, uint16_t inChannels, size_t frames, float* out,
                 uint16_t outChannels) {
  Map<false>(in, inChannels, frames, out, outChannels);
}

}  // namespace sonavel::platform::sim
