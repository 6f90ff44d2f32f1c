// What the data callback hands over to the main thread: the samples, through a preallocated
// lock-free ring, and the block statistics of the summary (counts, drops, gaps).
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_CAPTURE_MONITOR_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_CAPTURE_MONITOR_H_

#include <atomic>
#include <cstdint>

#include "sonavel-capture/sample_ring.h"

namespace sonavel_capture {

// A block interval this much longer than the 10 ms block counts as a gap in the stream.
constexpr int64_t kGapThresholdNs = 50'000'000;

struct CaptureStats {
  uint64_t blocks = 0;
  uint64_t bytes = 0;          // as delivered; resampled blocks vary in length
  uint64_t droppedBlocks = 0;  // blocks the ring had no room for (main thread too slow)
  uint64_t gaps = 0;           // block intervals longer than kGapThresholdNs
  int64_t longestIntervalNs = 0;
  int64_t firstBlockNs = 0;  // steady-clock times
  int64_t lastBlockNs = 0;
};

class CaptureMonitor {
 public:
  explicit CaptureMonitor(size_t ringSamples) : ring_(ringSamples) {}
  CaptureMonitor(const CaptureMonitor&) = delete;
  CaptureMonitor& operator=(const CaptureMonitor&) = delete;

  // The capture thread, once per block: no allocation, no lock, no I/O. nowNs is the
  // steady-clock time of the call.
  void OnBlock(const char* data, int length, int64_t nowNs);

  // The main thread.
  size_t Read(int16_t* out, size_t maximum) { return ring_.Read(out, maximum); }
  // Counts of the blocks seen so far; the samples of every counted block that was not dropped
  // are readable once the snapshot has been taken.
  CaptureStats Snapshot() const;

  static int64_t NowNs();

 private:
  SampleRing ring_;
  std::atomic<uint64_t> blocks_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> droppedBlocks_{0};
  std::atomic<uint64_t> gaps_{0};
  std::atomic<int64_t> longestIntervalNs_{0};
  std::atomic<int64_t> firstBlockNs_{0};
  std::atomic<int64_t> lastBlockNs_{0};
};

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_CAPTURE_MONITOR_H_
