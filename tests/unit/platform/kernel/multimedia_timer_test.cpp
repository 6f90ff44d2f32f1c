/*
 * Checks multimedia timers that signal an event instead of calling a function. The event's handle
 * is passed in the callback parameter, hence the casts, and the TIME_CALLBACK_EVENT flags say
 * whether it is set or pulsed. Each timer is identified by a non-zero id that timeKillEvent
 * accepts until the timer is killed or, for a one-shot, has fired. The shared fixture compares the
 * number of live timers before and after each test.
 */
#include <set>

#include "kernel_test_support.h"

namespace sonavel {
namespace platform {
namespace {

using MultimediaTimerTest = KernelTest;

TEST_F(MultimediaTimerTest, PeriodicPulsesWakeAWaiterEveryPeriod) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const double start = NowMs();
  const uint32_t id = timeSetEvent(10, 0, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                                   TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(testing::LiveMultimediaTimers(), 1);
  for (int pulse = 0; pulse < 10; ++pulse) {
    ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0) << "pulse " << pulse;
  }
  // Ten periods of 10 ms take 100 ms, less 1 ms of slack. There is no upper bound: a pulse sent
  // while the thread is between two waits is lost and costs one more period.
  EXPECT_GE(NowMs() - start, 99.0);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(MultimediaTimerTest, KilledTimerNeverTouchesItsEventAgain) {
  // Manual reset keeps any late signal visible until the final wait looks for it.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  const uint32_t id = timeSetEvent(1, 0, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                                   TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  // The reset has to follow the kill; before it, the 1 ms timer could set the event again at once.
  ResetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(MultimediaTimerTest, OneShotSetsTheEventOnceAndEnds) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const double start = NowMs();
  const uint32_t id = timeSetEvent(20, 0, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                                   TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  EXPECT_GE(NowMs() - start, 19.0);
  // Checked without polling, so the timer must already be off the live count when its event wakes
  // this thread.
  EXPECT_EQ(testing::LiveMultimediaTimers(), 0);
  // 60 ms is three times the delay, enough for a timer that wrongly repeated to show itself.
  EXPECT_EQ(WaitForSingleObject(event, 60), WAIT_TIMEOUT);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM) << "a fired one-shot timer is gone";
  CloseHandle(event);
}

TEST_F(MultimediaTimerTest, TimersOutliveTheirEventHandle) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const uint32_t id = timeSetEvent(1, 0, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                                   TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(CloseHandle(event));
  // Leaves time for about ten more pulses after the handle is closed; the timer itself must keep
  // the event alive for them.
  Sleep(10);
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
}

TEST_F(MultimediaTimerTest, IdsAreNonZeroAndUnique) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::set<uint32_t> ids;
  for (int i = 0; i < 5; ++i) {
    // The delay of 1000 ms keeps the timers from firing during the test, since killing a one-shot
    // that has fired would fail. A repeated id would leave the set with fewer than five entries.
    ids.insert(timeSetEvent(1000, 0, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                            TIME_ONESHOT | TIME_CALLBACK_EVENT_SET));
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids.count(0), 0u);
  for (uint32_t id : ids) {
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  }
  CloseHandle(event);
}

TEST_F(MultimediaTimerTest, BadRequestsGetNoTimer) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  // A valid kernel handle of the wrong kind: only an event can be signalled by these timers.
  HANDLE timer = CreateWaitableTimer(nullptr, FALSE, nullptr);
  EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE), 0u);
  EXPECT_EQ(timeSetEvent(10, 0, reinterpret_cast<LPTIMECALLBACK>(timer), 0,
                         TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE),
            0u);
  EXPECT_EQ(timeSetEvent(0, 0, reinterpret_cast<LPTIMECALLBACK>(event), 0,
                         TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE),
            0u);
  EXPECT_EQ(timeSetEvent(10, 0, reinterpret_cast<LPTIMECALLBACK>(event), 0, TIME_PERIODIC), 0u)
      << "no event callback";
  // 0 is what timeSetEvent returns on failure, so it never names a timer.
  EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
  CloseHandle(event);
  CloseHandle(timer);
}

}  // namespace
}  // namespace platform
}  // namespace sonavel
