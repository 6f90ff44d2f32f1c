// A long capture loses, repeats and reorders nothing.
#include <thread>

#include "e2e/sim/sim_fixture.h"

namespace sonavel {
namespace e2e {
namespace {

using ContinuityTest = SimEndToEndTest;

TEST_F(ContinuityTest, TenSecondsOfACountingSignalArriveFrameByFrame) {
  constexpr uint32_t kRate = 48000;
  ASSERT_NE(
      sim::Engine().Play(sim::kSpeakersId, sim::PcmVector(CountingStereo(12 * kRate), kRate, 2)),
      sim::kNoPlayer);
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(StartCapture(capture, 0, 0, 0, &collector), kCaptureOk);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);

  const std::vector<int16_t> received = collector.Samples();
  const size_t frames = received.size() / 2;
  // 10 s of wall time, give or take the start and a loaded machine's scheduling.
  EXPECT_GT(frames, 9 * kRate);
  EXPECT_LT(frames, 11 * kRate);
  ASSERT_GT(frames, 0u);
  size_t faults = 0;
  size_t firstFault = 0;
  for (size_t i = 1; i < frames; ++i) {
    if (FrameCount(received, i) != FrameCount(received, i - 1) + 1) {
      firstFault = faults++ == 0 ? i : firstFault;
    }
  }
  EXPECT_EQ(faults, 0u) << "first discontinuity at frame " << firstFault << ": "
                        << FrameCount(received, firstFault - 1) << " then "
                        << FrameCount(received, firstFault);
  EXPECT_LT(FrameCount(received, 0), kRate) << "the capture started a second late";
  const sim::Counters counters = sim::Engine().GetCounters(sim::kSpeakersId);
  EXPECT_EQ(counters.packetsDropped, 0u);
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
