// A host that stops the capture from inside its own callback.
#include <atomic>

#include "e2e/sim/sim_fixture.h"

namespace sonavel {
namespace e2e {
namespace {

using StopFromCallbackTest = SimEndToEndTest;

TEST_F(StopFromCallbackTest, EndsTheCaptureWithoutWaitingForItselfAndAStopLaterReclaimsIt) {
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440)), sim::kNoPlayer);
  SonavelInterface capture;
  std::atomic<int> blocks{0};
  std::atomic<long> stopResult{-1};
  ASSERT_EQ(capture.Init(), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun([&](char*, int, int64_t, int64_t) -> long {
    if (blocks.fetch_add(1) == 2) {
      stopResult = capture.StopLoopback();  // on the capture thread: must not wait for itself
    }
    return 0;
  }),
            kCaptureOk);
  ASSERT_EQ(capture.SetLoopbackDevice(0), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);

  ASSERT_TRUE(Eventually([&] { return stopResult.load() != -1; }));
  EXPECT_EQ(stopResult.load(), kCaptureStartStopFailed);
  // The capture thread finishes the packet it is in and ends; nothing arrives after that.
  ASSERT_TRUE(Eventually([] { return test::LibraryThreads() == 0; }));
  const int delivered = blocks.load();
  EXPECT_GE(delivered, 3);
  // With no thread left, what arrives after this point can only come from the calls below.
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  EXPECT_EQ(blocks.load(), delivered);
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
