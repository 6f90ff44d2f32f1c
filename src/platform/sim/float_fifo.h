// A fixed-capacity first-in first-out queue of interleaved float frames (no allocation after
// construction). A push that does not fit drops the oldest frames.
#ifndef SONAVEL_PLATFORM_SIM_FLOAT_FIFO_H_
#define SONAVEL_PLATFORM_SIM_FLOAT_FIFO_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonavel::platform::sim {

class FloatFifo {
 public:
  FloatFifo(uint16_t channels, size_t capacityFrames);

  // Returns the number of old frames dropped to make room.
  size_t Push(const float* frames, size_t count);
  size_t Pop(float* frames, size_t count);  // returns frames taken
  void Clear();

  size_t Frames() const { return frames_; }
  size_t Capacity() const { return capacity_; }
  uint16_t Channels() const { return channels_; }

 private:
  uint16_t channels_;
  size_t capacity_;
  std::vector<float> data_;
  size_t head_ = 0;  // first queued frame
  size_t frames_ = 0;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_FLOAT_FIFO_H_
