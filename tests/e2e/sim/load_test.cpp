// Load through the facade: many captures of one device at once, and many capture cycles in a
// row, with the process's descriptors, threads and memory flat.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "e2e/sim/sim_fixture.h"
#include "support/process_usage.h"

#if defined(__SANITIZE_ADDRESS__)
#define SONAVEL_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SONAVEL_TEST_UNDER_ASAN 1
#endif
#endif

namespace sonavel {
namespace e2e {
namespace {

using LoadTest = SimEndToEndTest;

// Frames of the counting signal from the first received frame on that are not the one after
// their predecessor.
size_t Discontinuities(const std::vector<int16_t>& stereo) {
  size_t faults = 0;
  for (size_t i = 1; i < stereo.size() / 2; ++i) {
    faults += FrameCount(stereo, i) != FrameCount(stereo, i - 1) + 1;
  }
  return faults;
}

TEST_F(LoadTest, EightCapturesOfOneDeviceEachGetEveryBlock) {
  constexpr uint32_t kRate = 48000;
  constexpr size_t kBlocks = 150;  // 1.5 s of each capture
  ASSERT_NE(
      sim::Engine().Play(sim::kSpeakersId, sim::PcmVector(CountingStereo(30 * kRate), kRate, 2)),
      sim::kNoPlayer);
  // Four in the device's own format (bit-exact), four converted.
  struct Format {
    int rate;
    int channels;
    int blockBytes;
  };
  const Format formats[] = {{0, 0, 1920},    {0, 0, 1920},     {0, 0, 1920},   {0, 0, 1920},
                            {16000, 1, 320}, {44100, 2, 1764}, {8000, 2, 320}, {96000, 1, 1920}};
  std::vector<std::unique_ptr<BlockCollector>> collectors;
  std::vector<std::unique_ptr<SonavelInterface>> captures;
  for (const Format& format : formats) {
    collectors.push_back(std::make_unique<BlockCollector>());
    captures.push_back(std::make_unique<SonavelInterface>());
    ASSERT_EQ(
        StartCapture(*captures.back(), 0, format.rate, format.channels, collectors.back().get()),
        kCaptureOk);
  }
  for (size_t i = 0; i < captures.size(); ++i) {
    EXPECT_TRUE(collectors[i]->WaitForBlocks(kBlocks, 10000))
        << "capture " << i << " got " << collectors[i]->Blocks() << " blocks";
  }
  std::vector<LoopbackCounters> counters(captures.size());
  for (size_t i = 0; i < captures.size(); ++i) {
    EXPECT_EQ(captures[i]->StopLoopback(), kCaptureOk);
    EXPECT_EQ(captures[i]->GetLoopbackCounters(counters[i]), kCaptureOk);
    EXPECT_EQ(captures[i]->UnInit(), kCaptureOk);
  }

  for (size_t i = 0; i < captures.size(); ++i) {
    SCOPED_TRACE("capture " + std::to_string(i));
    const std::vector<int> lengths = collectors[i]->Lengths();
    ASSERT_GE(lengths.size(), kBlocks);
    // The library's own account agrees: every block it counted reached the callback, none lost.
    EXPECT_EQ(counters[i].blocksDelivered, lengths.size());
    EXPECT_EQ(counters[i].framesDroppedByDevice, 0u);
    EXPECT_EQ(counters[i].framesDroppedHostTooSlow, 0u);
    // Every block is 10 ms from the first one on, converted or not.
    for (size_t b = 0; b < lengths.size(); ++b) {
      ASSERT_EQ(lengths[b], formats[i].blockBytes) << "block " << b;
    }
    if (formats[i].rate == 0) {
      const std::vector<int16_t> samples = collectors[i]->Samples();
      EXPECT_EQ(Discontinuities(samples), 0u);
      EXPECT_LT(FrameCount(samples, 0), 5 * kRate) << "started late";
    }
  }
  // A client that fell a whole buffer behind would have lost packets in the engine.
  EXPECT_EQ(sim::Engine().GetCounters(sim::kSpeakersId).packetsDropped, 0u);
}

// 1000 capture cycles as a host runs them (Init, callback, device, start, stop, UnInit). Platform
// objects, kernel objects, descriptors and threads must come back to what they were after the
// first cycles; resident memory may move by allocator noise only (not checked under
// AddressSanitizer, whose quarantine holds freed memory on purpose).
TEST_F(LoadTest, AThousandCaptureCyclesLeaveNothingBehind) {
  constexpr int kCycles = 1000;
  constexpr int kWarmUpCycles = 50;
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440)), sim::kNoPlayer);
  BlockCollector collector;
  struct Usage {
    int coreAudioObjects;
    int kernelObjects;
    long fds;
    long threads;
    long rssKb;
  };
  auto usage = [] {
    // Threads end just after their owner saw them signal; wait for the ones of the last stop.
    Eventually([] { return test::LibraryThreads() == 0; });
    return Usage{platform::testing::LiveCoreAudioObjects(), platform::testing::LiveKernelObjects(),
                 test::OpenFileDescriptors(), test::ProcessThreads(), test::ResidentKilobytes()};
  };
  Usage warm{};
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SonavelInterface capture;
    ASSERT_EQ(StartCapture(capture, 0, 0, 0, &collector), kCaptureOk) << "cycle " << cycle;
    if (cycle % 100 == 0) {  // now and then, the capture must deliver
      const size_t before = collector.Blocks();
      EXPECT_TRUE(collector.WaitForBlocks(before + 2)) << "cycle " << cycle;
    }
    ASSERT_EQ(capture.StopLoopback(), kCaptureOk) << "cycle " << cycle;
    ASSERT_EQ(capture.UnInit(), kCaptureOk) << "cycle " << cycle;
    if (cycle == kWarmUpCycles) {
      warm = usage();
    }
  }
  const Usage last = usage();
  EXPECT_EQ(last.coreAudioObjects, warm.coreAudioObjects);
  EXPECT_EQ(last.kernelObjects, warm.kernelObjects);
  EXPECT_EQ(last.fds, warm.fds);
  EXPECT_TRUE(Eventually([&] { return test::ProcessThreads() == warm.threads; }))
      << test::ProcessThreads() << " threads, " << warm.threads << " after the warm-up";
#ifndef SONAVEL_TEST_UNDER_ASAN
  constexpr long kRssToleranceKb = 4096;
  EXPECT_LT(last.rssKb - warm.rssKb, kRssToleranceKb)
      << "resident memory grew from " << warm.rssKb << " kB to " << last.rssKb << " kB";
#endif
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
