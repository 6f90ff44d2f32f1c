#include "transport/block_carry.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace sonavel {

namespace {

// Far above any carry; keeps every size and byte count well inside 32 bits.
constexpr uint64_t kMaxSamples = uint64_t{1} << 24;

}  // namespace

void BlockCarry::Start(uint32_t rate, uint32_t channels) {
  if (channels != channels_) {
    buffer_.reset();
    capacityFrames_ = 0;
  }
  rate_ = rate;
  channels_ = channels;
  blockIndex_ = 0;
  held_ = 0;
  // Room for what a stream of device blocks that are not 10 ms keeps back, made now rather than
  // at some later block. Without it the carry grows when first needed.
  Reserve(2 * MaxBlockFrames());
}

uint32_t BlockCarry::NextBlockFrames() const {
  const uint64_t end = (blockIndex_ + 1) * rate_ / 100;
  const uint64_t begin = blockIndex_ * rate_ / 100;
  return static_cast<uint32_t>(end - begin);
}

bool BlockCarry::Reserve(uint64_t frames) {
  if (channels_ == 0) {
    return false;
  }
  const uint64_t needed = held_ + frames;
  if (buffer_ && needed <= capacityFrames_) {
    return true;
  }
  if (needed * channels_ > kMaxSamples) {
    return false;
  }
  // Some headroom, so that a carry that varies by a few frames does not allocate again.
  const uint64_t capacity = std::max<uint64_t>(needed + needed / 4, needed + 2 * MaxBlockFrames());
  std::unique_ptr<int16_t[]> grown(new (std::nothrow) int16_t[capacity * channels_]());
  if (!grown) {
    return false;
  }
  if (held_ != 0) {
    std::memcpy(grown.get(), buffer_.get(), held_ * channels_ * sizeof(int16_t));
  }
  buffer_ = std::move(grown);
  capacityFrames_ = capacity;
  return true;
}

bool BlockCarry::AppendSilence(uint64_t frames) {
  if (!Reserve(frames)) {
    return false;
  }
  std::fill_n(Tail(), frames * channels_, int16_t{0});
  Commit(frames);
  return true;
}

void BlockCarry::Drop(uint64_t frames) {
  if (frames == 0) {
    return;
  }
  held_ -= frames;
  if (held_ != 0) {
    std::memmove(buffer_.get(), buffer_.get() + frames * channels_,
                 held_ * channels_ * sizeof(int16_t));
  }
}

}  // namespace sonavel
