// A device that plays nothing delivers nothing.
#include <thread>

#include "e2e/sim/sim_fixture.h"

namespace sonavel {
namespace e2e {
namespace {

using SilenceTest = SimEndToEndTest;

TEST_F(SilenceTest, NothingPlayingDeliversNothingAndBeepsFromTheSixthEmptyPoll) {
  BlockCollector collector;
  SonavelInterface capture;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(StartCapture(capture, 0, 0, 0, &collector), kCaptureOk);
  // The thread polls every 5 ms; the first five empty polls make no sound. (The beeps are
  // counted on the stand-in platform only: the system's Beep keeps no count.)
#ifndef _WIN32
  EXPECT_TRUE(Eventually([] { return platform::testing::BeepCount() >= 3; }));
#endif
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
#ifndef _WIN32
  const uint64_t beeps = platform::testing::BeepCount();
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  // At most one poll per 5 ms, and the first five are silent.
  EXPECT_LE(static_cast<int64_t>(beeps), elapsedMs / 5 + 1 - 5);
#else
  (void)start;
#endif
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  EXPECT_EQ(collector.Blocks(), 0u);
  // After the stop, no more polls: counted once every thread has ended.
  ASSERT_TRUE(Eventually([] { return test::LibraryThreads() == 0; }));
#ifndef _WIN32
  EXPECT_EQ(platform::testing::BeepCount(), beeps);
#endif
}

TEST_F(SilenceTest, SoundAfterSilenceIsDelivered) {
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(StartCapture(capture, 0, 0, 0, &collector), kCaptureOk);
#ifndef _WIN32  // the system's Beep keeps no count
  ASSERT_TRUE(Eventually([] { return platform::testing::BeepCount() > 0; }));
#endif
  EXPECT_EQ(collector.Blocks(), 0u);
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440)), sim::kNoPlayer);
  EXPECT_TRUE(collector.WaitForBlocks(5));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
