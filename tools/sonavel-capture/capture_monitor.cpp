/*
 * Carries captured blocks from the callback thread to the main thread: OnBlock queues the samples
 * in the ring and updates atomic counters, which Snapshot reads while blocks may still be
 * arriving.
 */
#include "sonavel-capture/capture_monitor.h"

#include <chrono>

namespace sonavel_capture {

// Steady, so setting the wall clock cannot distort block intervals or RunCapture's deadlines,
// which use the same clock.
int64_t CaptureMonitor::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CaptureMonitor::OnBlock(const char* data, int length, int64_t nowNs) {
  // Only this thread writes the counters, so plain load-then-store updates are enough.
  const uint64_t blocks = blocks_.load(std::memory_order_relaxed);
  if (blocks == 0) {
    firstBlockNs_.store(nowNs, std::memory_order_relaxed);
  } else {
    const int64_t interval = nowNs - lastBlockNs_.load(std::memory_order_relaxed);
    if (interval > longestIntervalNs_.load(std::memory_order_relaxed)) {
      longestIntervalNs_.store(interval, std::memory_order_relaxed);
    }
    if (interval > kGapThresholdNs) {
      gaps_.store(gaps_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }
  lastBlockNs_.store(nowNs, std::memory_order_relaxed);
  // Dropped blocks count here too, so the summary's shortfall reflects what was delivered, not
  // what was written.
  if (length > 0) {
    bytes_.store(bytes_.load(std::memory_order_relaxed) + static_cast<uint64_t>(length),
                 std::memory_order_relaxed);
  }
  // The ring counts 16-bit samples: 1920 bytes become 960.
  if (data == nullptr || length <= 0 || !ring_.Write(data, static_cast<size_t>(length) / 2)) {
    droppedBlocks_.store(droppedBlocks_.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
  }
  // Publishes the statistics above together with the block count.
  blocks_.store(blocks + 1, std::memory_order_release);
}

CaptureStats CaptureMonitor::Snapshot() const {
  CaptureStats stats;
  // This load must come first: it pairs with OnBlock's release store, so a nonzero count
  // guarantees firstBlockNs is set. The later fields may already include a newer block.
  stats.blocks = blocks_.load(std::memory_order_acquire);
  stats.bytes = bytes_.load(std::memory_order_relaxed);
  stats.droppedBlocks = droppedBlocks_.load(std::memory_order_relaxed);
  stats.gaps = gaps_.load(std::memory_order_relaxed);
  stats.longestIntervalNs = longestIntervalNs_.load(std::memory_order_relaxed);
  stats.firstBlockNs = firstBlockNs_.load(std::memory_order_relaxed);
  stats.lastBlockNs = lastBlockNs_.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace sonavel_capture
