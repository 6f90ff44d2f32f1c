// Sample-rate conversion of float frames with libsamplerate, in the two shapes the engine needs:
// pulling a fixed number of output frames from a source (players, render clients, cables) and
// pushing each period's frames through to a queue (capture and loopback clients).
#ifndef SONAVEL_PLATFORM_SIM_RESAMPLER_H_
#define SONAVEL_PLATFORM_SIM_RESAMPLER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/float_fifo.h"

struct SRC_STATE_tag;

namespace sonavel::platform::sim {

class PullResampler {
 public:
  // Fills up to maxFrames frames; returns how many it supplied (0: nothing now).
  using Source = size_t (*)(void* context, float* frames, size_t maxFrames);

  PullResampler(uint16_t channels, uint32_t inRate, uint32_t outRate, Source source, void* context);
  ~PullResampler();
  PullResampler(const PullResampler&) = delete;
  PullResampler& operator=(const PullResampler&) = delete;

  bool ok() const { return state_ != nullptr; }
  // Produces exactly `frames` frames; where the source has nothing, silence goes in. Returns the
  // number of source frames taken meanwhile.
  size_t Read(float* out, size_t frames);
  void Reset();

 private:
  static long Supply(void* self, float** data);

  uint16_t channels_;
  double ratio_;
  Source source_;
  void* context_;
  std::vector<float> chunk_;
  size_t taken_ = 0;
  SRC_STATE_tag* state_ = nullptr;
};

class PushResampler {
 public:
  PushResampler(uint16_t channels, uint32_t inRate, uint32_t outRate, size_t maxInputFrames);
  ~PushResampler();
  PushResampler(const PushResampler&) = delete;
  PushResampler& operator=(const PushResampler&) = delete;

  bool ok() const { return state_ != nullptr; }
  // Converts the frames and appends the result to `out`; returns frames dropped by `out`.
  size_t Process(const float* in, size_t frames, FloatFifo* out);
  void Reset();

 private:
  uint16_t channels_;
  double ratio_;
  size_t maxInputFrames_;
  std::vector<float> output_;
  SRC_STATE_tag* state_ = nullptr;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_RESAMPLER_H_
