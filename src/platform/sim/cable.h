// A virtual cable: what a render endpoint plays, heard by a capture endpoint. The render side
// pushes each period; the capture side takes its own periods, converted to its mix format.
#ifndef SONAVEL_PLATFORM_SIM_CABLE_H_
#define SONAVEL_PLATFORM_SIM_CABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sim/float_fifo.h"
#include "platform/sim/resampler.h"

namespace sonavel::platform::sim {

class Cable {
 public:
  Cable(uint16_t sourceChannels, uint32_t sourceRate, size_t sourceMaxFrames, uint16_t channels,
        uint32_t rate, size_t maxFrames);
  bool ok() const { return !resampler_ || resampler_->ok(); }

  void Push(const float* sourceMix, size_t frames);
  // Adds `frames` frames of the capture side's format into `mix`; silence where none arrived.
  void AddTo(float* mix, size_t frames);

 private:
  static size_t Supply(void* self, float* frames, size_t maxFrames);

  uint16_t sourceChannels_;
  uint16_t channels_;
  std::vector<float> mapped_;
  FloatFifo fifo_;
  std::unique_ptr<PullResampler> resampler_;
  std::vector<float> pulled_;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_CABLE_H_
