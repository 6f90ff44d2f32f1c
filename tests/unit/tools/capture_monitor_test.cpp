/*
 * Checks a bounded ring of 16-bit samples, alone and between two threads, and a monitor that
 * stores captured blocks and keeps statistics on them. A block that does not fit is refused as a
 * whole, so what is read back consists of complete accepted blocks. The monitor test needs no real
 * waiting, because block times are passed in as nanoseconds.
 */
#include "sonavel-capture/capture_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace sonavel_capture {
namespace {

TEST(SampleRingTest, WrapsAroundAndRefusesWhatDoesNotFit) {
  SampleRing ring(6);  // rounded up to 8
  ASSERT_EQ(ring.Capacity(), 8u);
  const int16_t five[] = {1, 2, 3, 4, 5};
  int16_t out[8] = {};
  ASSERT_TRUE(ring.Write(five, 5));
  EXPECT_FALSE(ring.Write(five, 4));  // all or nothing
  ASSERT_EQ(ring.Read(out, 3), 3u);
  // Two samples are left from before, so these five go to positions 5, 6, 7, 0 and 1.
  ASSERT_TRUE(ring.Write(five, 5));  // wraps
  ASSERT_EQ(ring.Read(out, 8), 7u);
  const int16_t expected[] = {4, 5, 1, 2, 3, 4, 5};
  EXPECT_TRUE(std::equal(expected, expected + 7, out));
  EXPECT_EQ(ring.Read(out, 8), 0u);
}

TEST(SampleRingTest, ConsumerSeesEverySampleInOrder) {
  SampleRing ring(1024);
  constexpr int kBlocks = 20000;
  constexpr int kBlockSamples = 160;
  std::thread producer([&] {
    std::vector<int16_t> block(kBlockSamples);
    // This counter and the consumer's wrap alike after 65536 values, so 3.2 million samples need
    // no wider type.
    int16_t next = 0;
    for (int b = 0; b < kBlocks; ++b) {
      for (int16_t& sample : block) {
        sample = next++;
      }
      while (!ring.Write(block.data(), block.size())) {
        std::this_thread::yield();
      }
    }
  });
  int16_t expected = 0;
  int64_t received = 0;
  int16_t out[300];
  // Collected in a flag, since an ASSERT_ that returned before the join would destroy a joinable
  // std::thread and end the process.
  bool inOrder = true;
  while (received < int64_t{kBlocks} * kBlockSamples) {
    const size_t count = ring.Read(out, 300);
    for (size_t i = 0; i < count; ++i) {
      inOrder = inOrder && out[i] == expected++;
    }
    received += static_cast<int64_t>(count);
  }
  producer.join();
  EXPECT_TRUE(inOrder);
}

TEST(CaptureMonitorTest, CountsBlocksGapsAndDrops) {
  CaptureMonitor monitor(960);  // room for two 10 ms blocks of 48 kHz mono
  std::vector<char> block(960, 1);
  const int64_t ms = 1'000'000;
  monitor.OnBlock(block.data(), 960, 1000 * ms);
  monitor.OnBlock(block.data(), 960, 1010 * ms);
  monitor.OnBlock(block.data(), 960, 1080 * ms);  // a 70 ms gap; no room left: dropped
  const CaptureStats stats = monitor.Snapshot();
  EXPECT_EQ(stats.blocks, 3u);
  // The dropped block still counts as received: 3 blocks and 2880 bytes, though only 2 * 480
  // samples can be read.
  EXPECT_EQ(stats.bytes, 3u * 960);
  EXPECT_EQ(stats.droppedBlocks, 1u);
  EXPECT_EQ(stats.gaps, 1u);
  EXPECT_EQ(stats.longestIntervalNs, 70 * ms);
  EXPECT_EQ(stats.firstBlockNs, 1000 * ms);
  EXPECT_EQ(stats.lastBlockNs, 1080 * ms);
  std::vector<int16_t> out(2000);
  EXPECT_EQ(monitor.Read(out.data(), out.size()), 960u);
}

}  // namespace
}  // namespace sonavel_capture
