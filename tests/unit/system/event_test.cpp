// Events and the multimedia timers that signal them.
#include "system/event_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, on a clock that does not jump when the system time is changed.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Live multimedia timers: the stand-in platform counts them, the system does not. Where it
// does not, the checks of the count are left out; the signals are checked all the same.
#ifdef _WIN32
constexpr bool kCountsTimers = false;
int LiveMultimediaTimers() {
  return 0;
}
#else
constexpr bool kCountsTimers = true;
int LiveMultimediaTimers() {
  return platform::testing::LiveMultimediaTimers();
}
#endif

TEST(Event, WaitOnAnUnsignalledEventTimesOut) {
  std::unique_ptr<EventWrapper> event(NewEvent());
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(event->Wait(0), WaitTimeout);
  EXPECT_LT(MillisecondsSince(start), 500);
  EXPECT_EQ(event->Wait(20), WaitTimeout);
  // Asks for 15 ms and not the full 20, leaving room for coarse system timers. The upper bound
  // above is wide for the sake of loaded machines.
  EXPECT_GE(MillisecondsSince(start), 15);
}

TEST(Event, SignalIsConsumedByOneWait) {
  std::unique_ptr<EventWrapper> event(NewEvent());
  EXPECT_TRUE(event->Set());
  // Signals do not add up: two calls to Set before a wait release only one wait.
  EXPECT_TRUE(event->Set());
  EXPECT_EQ(event->Wait(0), WaitSignaled);
  EXPECT_EQ(event->Wait(0), WaitTimeout);

  EXPECT_TRUE(event->Set());
  EXPECT_TRUE(event->Reset());
  // Reset discards a signal that nobody has waited for yet.
  EXPECT_EQ(event->Wait(0), WaitTimeout);
}

TEST(Event, PeriodicTimerSignalsAboutEvery10Ms) {
  const int baseline = LiveMultimediaTimers();
  std::unique_ptr<EventWrapper> event(NewEvent());
  ASSERT_TRUE(event->StartTimer(true, 10));
  const Clock::time_point start = Clock::now();
  constexpr int kPeriods = 20;
  for (int i = 0; i < kPeriods; ++i) {
    // Each wait consumes one period's signal; the 500 ms limit only keeps a dead timer from
    // hanging the test.
    ASSERT_EQ(event->Wait(500), WaitSignaled) << "period " << i;
  }
  const int64_t elapsed = MillisecondsSince(start);
  // Two periods of slack, 180 ms in place of 200, because the clock is read after the timer has
  // started and ticks may bunch up.
  EXPECT_GE(elapsed, (kPeriods - 2) * 10);
  EXPECT_LT(elapsed, 5000);
  EXPECT_TRUE(event->StopTimer());
  if (kCountsTimers) {
    EXPECT_EQ(LiveMultimediaTimers(), baseline);
  }
  // 50 ms spans five periods, so a timer that was still running would signal here.
  EXPECT_EQ(event->Wait(50), WaitTimeout);
}

TEST(Event, StartingATimerAgainReplacesTheRunningOne) {
  const int baseline = LiveMultimediaTimers();
  std::unique_ptr<EventWrapper> event(NewEvent());
  ASSERT_TRUE(event->StartTimer(true, 10));
  ASSERT_TRUE(event->StartTimer(false, 30));
  if (kCountsTimers) {
    // One timer, not two: the second start took the place of the first.
    EXPECT_EQ(LiveMultimediaTimers(), baseline + 1);
  }
  // Drops a signal the periodic timer may have left before it was replaced, so that the next one
  // can only come from the one-shot.
  event->Reset();
  EXPECT_EQ(event->Wait(1000), WaitSignaled);  // the one-shot
  EXPECT_EQ(event->Wait(100), WaitTimeout);    // and no more periods
  EXPECT_TRUE(event->StopTimer());
  if (kCountsTimers) {
    EXPECT_EQ(LiveMultimediaTimers(), baseline);
  }
}

TEST(Event, DestroyingAnEventStopsItsTimer) {
  const int timers = LiveMultimediaTimers();
  const int objects = platform::testing::LiveKernelObjects();
  std::unique_ptr<EventWrapper> event(NewEvent());
  // A 1 ms period makes it likely that the timer is firing while the event is destroyed.
  ASSERT_TRUE(event->StartTimer(true, 1));
  event.reset();
  if (kCountsTimers) {
    EXPECT_EQ(LiveMultimediaTimers(), timers);
  }
  // The event's kernel object must be gone as well as the timer.
  EXPECT_EQ(platform::testing::LiveKernelObjects(), objects);
}

}  // namespace
}  // namespace sonavel
