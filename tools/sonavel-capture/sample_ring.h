// Single-producer, single-consumer ring of 16-bit samples. The producer (the library's capture
// thread) neither allocates, locks nor waits; the consumer (the main thread) drains it.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_SAMPLE_RING_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_SAMPLE_RING_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sonavel_capture {

class SampleRing {
 public:
  // Capacity rounded up to a power of two.
  explicit SampleRing(size_t minimumCapacity) {
    size_t capacity = 1;
    while (capacity < minimumCapacity) {
      capacity <<= 1;
    }
    buffer_.resize(capacity);
    mask_ = capacity - 1;
  }

  size_t Capacity() const { return buffer_.size(); }

  // Producer: appends all `count` samples (given as raw bytes, 2 per sample, host order) or
  // nothing when they do not fit.
  bool Write(const void* bytes, size_t count) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_acquire);
    if (Capacity() - (head - tail) < count) {
      return false;
    }
    const size_t at = head & mask_;
    const size_t first = std::min(count, Capacity() - at);
    const auto* in = static_cast<const uint8_t*>(bytes);
    std::memcpy(&buffer_[at], in, first * 2);
    std::memcpy(&buffer_[0], in + first * 2, (count - first) * 2);
    head_.store(head + count, std::memory_order_release);
    return true;
  }

  // Consumer: takes up to `maximum` samples; returns how many.
  size_t Read(int16_t* out, size_t maximum) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t head = head_.load(std::memory_order_acquire);
    const size_t count = std::min(maximum, head - tail);
    const size_t at = tail & mask_;
    const size_t first = std::min(count, Capacity() - at);
    std::memcpy(out, &buffer_[at], first * 2);
    std::memcpy(out + first, &buffer_[0], (count - first) * 2);
    tail_.store(tail + count, std::memory_order_release);
    return count;
  }

 private:
  std::vector<int16_t> buffer_;
  size_t mask_ = 0;
  alignas(64) std::atomic<size_t> head_{0};  // written by the producer only
  alignas(64) std::atomic<size_t> tail_{0};  // written by the consumer only
};

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_SAMPLE_RING_H_
