/*
 * Push changes a period to the capture side's channel count and queues it at the source rate;
 * AddTo takes frames out, through the resampler when the rates differ, and sums them into the
 * caller's mix. The queue between them lets the two sides work in periods of different length.
 */
#include "platform/sim/cable.h"

#include <algorithm>

#include "platform/sim/sample_conversion.h"

namespace sonavel::platform::sim {
namespace {

// For a 48000 Hz source this gives a queue of 48000 * 500 / 1000 = 24000 frames.
constexpr uint32_t kFifoMilliseconds = 500;

}  // namespace

Cable::Cable(uint16_t sourceChannels, uint32_t sourceRate, size_t sourceMaxFrames,
             uint16_t channels, uint32_t rate, size_t maxFrames)
    : sourceChannels_(sourceChannels),
      channels_(channels),
      mapped_(sourceMaxFrames * channels),
      fifo_(channels, static_cast<size_t>(sourceRate) * kFifoMilliseconds / 1000),
      pulled_(maxFrames * channels) {
  if (sourceRate != rate) {
    resampler_ = std::make_unique<PullResampler>(channels, sourceRate, rate, &Cable::Supply, this);
  }
}

void Cable::Push(const float* sourceMix, size_t frames) {
  MapChannels(sourceMix, sourceChannels_, frames, mapped_.data(), channels_);
  fifo_.Push(mapped_.data(), frames);
}

size_t Cable::Supply(void* self, float* frames, size_t maxFrames) {
  return static_cast<Cable*>(self)->fifo_.Pop(frames, maxFrames);
}

void Cable::AddTo(float* mix, size_t frames) {
  if (resampler_) {
    resampler_->Read(pulled_.data(), frames);
  } else {
    const size_t got = fifo_.Pop(pulled_.data(), frames);
    // pulled_ still holds samples from an earlier call, so the part the queue could not fill is
    // zeroed before the sum below.
    std::fill(pulled_.begin() + got * channels_, pulled_.begin() + frames * channels_, 0.0f);
  }
  for (size_t i = 0; i < frames * channels_; ++i) {
    mix[i] += pulled_[i];
  }
}

}  // namespace sonavel::platform::sim
