// A long capture loses, repeats and reorders nothing.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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

// With a latency of 300 ms the capture thread polls every 150 ms and takes every packet the
// period brought: the blocks come in bursts, and not one frame is lost or reordered.
TEST_F(ContinuityTest, ALongLatencyDeliversEveryFrameInBursts) {
  constexpr uint32_t kRate = 48000;
  ASSERT_NE(
      sim::Engine().Play(sim::kSpeakersId, sim::PcmVector(CountingStereo(6 * kRate), kRate, 2)),
      sim::kNoPlayer);
  BlockCollector collector;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  arrivals.reserve(4096);
  std::mutex arrivalsMutex;
  LoopbackDataCallback collect = collector.Callback();
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  CaptureOptions options;
  options.latencyMs = 300;
  ASSERT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun([&](char* data, int length, int64_t a, int64_t b) {
    {
      std::lock_guard<std::mutex> lock(arrivalsMutex);
      arrivals.push_back(std::chrono::steady_clock::now());
    }
    return collect(data, length, a, b);
  }),
            kCaptureOk);
  ASSERT_EQ(capture.SetLoopbackDevice(0), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);

  const std::vector<int16_t> received = collector.Samples();
  const size_t frames = received.size() / 2;
  EXPECT_GT(frames, 2 * kRate);
  ASSERT_GT(frames, 0u);
  size_t faults = 0;
  for (size_t i = 1; i < frames; ++i) {
    faults += FrameCount(received, i) != FrameCount(received, i - 1) + 1 ? 1 : 0;
  }
  EXPECT_EQ(faults, 0u);
  EXPECT_EQ(sim::Engine().GetCounters(sim::kSpeakersId).packetsDropped, 0u);
  // Bursts: most blocks follow their predecessor at once, and the bursts are far apart.
  size_t longGaps = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    longGaps += arrivals[i] - arrivals[i - 1] > std::chrono::milliseconds(60) ? 1 : 0;
  }
  EXPECT_GE(longGaps, 5u);
  EXPECT_LE(longGaps, 30u) << "the capture thread still polls at the device period";
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
