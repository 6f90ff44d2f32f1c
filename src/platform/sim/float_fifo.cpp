/*
 * Keeps the queued frames in one ring of capacity_ frames, where head_ is the oldest and head_ +
 * frames_ the next free slot, both modulo capacity_. Push and Pop copy in runs that end where the
 * ring wraps; Push moves head_ on to make room, while Pop gives fewer frames when the queue runs
 * short. Nothing here locks, so callers must serialise their calls.
 */
#include "platform/sim/float_fifo.h"

#include <algorithm>
#include <cstring>

namespace sonavel::platform::sim {

FloatFifo::FloatFifo(uint16_t channels, size_t capacityFrames)
    : channels_(channels),
      capacity_(std::max<size_t>(capacityFrames, 1)),
      data_(capacity_ * channels) {}

size_t FloatFifo::Push(const float* frames, size_t count) {
  size_t dropped = 0;
  if (count > capacity_) {
    // Only the newest frames can be kept.
    dropped = frames_ + count - capacity_;
    frames += (count - capacity_) * channels_;
    count = capacity_;
    head_ = 0;
    frames_ = 0;
  } else if (frames_ + count > capacity_) {
    dropped = frames_ + count - capacity_;
    // With capacity 8, 6 queued and 5 pushed, 3 are dropped and 3 stay, so the new 5 exactly fill
    // the ring.
    head_ = (head_ + dropped) % capacity_;
    frames_ -= dropped;
  }
  size_t tail = (head_ + frames_) % capacity_;
  size_t remaining = count;
  while (remaining > 0) {
    const size_t run = std::min(remaining, capacity_ - tail);
    std::memcpy(&data_[tail * channels_], frames, run * channels_ * sizeof(float));
    frames += run * channels_;
    remaining -= run;
    tail = (tail + run) % capacity_;
  }
  frames_ += count;
  return dropped;
}

size_t FloatFifo::Pop(float* frames, size_t count) {
  const size_t taken = std::min(count, frames_);
  size_t remaining = taken;
  while (remaining > 0) {
    const size_t run = std::min(remaining, capacity_ - head_);
    std::memcpy(frames, &data_[head_ * channels_], run * channels_ * sizeof(float));
    frames += run * channels_;
    remaining -= run;
    head_ = (head_ + run) % capacity_;
  }
  frames_ -= taken;
  return taken;
}

void FloatFifo::Clear() {
  head_ = 0;
  frames_ = 0;
}

}  // namespace sonavel::platform::sim
