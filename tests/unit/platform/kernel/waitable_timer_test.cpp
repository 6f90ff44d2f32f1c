/*
 * Arms waitable timers with relative, absolute and periodic due times and checks when and for whom
 * they become signalled. Waits on the timer handle, alone or together with an event, observe the
 * expiries. Upper time limits are generous so that a busy machine does not fail the tests, while
 * lower limits are tight because a timer must not fire early. Where a waiting thread matters, the
 * test first confirms that it is asleep.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_support.h"

namespace sonavel {
namespace platform {
namespace {

// Due times count in units of 100 ns, so 10000 of them make one millisecond.
constexpr int64_t kHundredNsPerMs = 10000;

using WaitableTimerTest = KernelTest;

// A negative dueTime is relative to now and a positive one is absolute. A periodMs of 0 makes the
// timer fire once.
BOOL Arm(HANDLE timer, LONGLONG dueTime, LONG periodMs) {
  LARGE_INTEGER due{};
  due.QuadPart = dueTime;
  return SetWaitableTimer(timer, &due, periodMs, nullptr, nullptr, FALSE);
}

TEST_F(WaitableTimerTest, RefusesWhatThisLayerDoesNotOffer) {
  HANDLE timer = CreateWaitableTimer(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  LARGE_INTEGER due{};
  // A valid relative time of 100 ns, so the refusal below can be put down to the completion
  // routine.
  due.QuadPart = -1;
  const PTIMERAPCROUTINE routine = [](LPVOID, DWORD, DWORD) {};
  EXPECT_FALSE(SetWaitableTimer(timer, &due, 0, routine, nullptr, FALSE)) << "no APCs here";
  EXPECT_EQ(CreateWaitableTimerW(nullptr, FALSE, L"shared"), nullptr) << "no named objects";
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, L"shared"), nullptr);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "shared"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(timer));
}

TEST_F(WaitableTimerTest, PeriodicTimerKeepsItsCadence) {
  HANDLE timer = CreateWaitableTimer(nullptr, FALSE, nullptr);
  ASSERT_NE(timer, nullptr);
  const double start = NowMs();
  // Expiries fall at 5, 10, 15 ms and so on, so the twentieth is due at 100 ms. The lower limit of
  // 99 leaves 1 ms of tolerance.
  ASSERT_TRUE(Arm(timer, -5 * kHundredNsPerMs, 5));
  for (int expiry = 0; expiry < 20; ++expiry) {
    // The timer resets itself when a wait succeeds, so each pass needs a fresh expiry.
    ASSERT_EQ(WaitForSingleObject(timer, 2000), WAIT_OBJECT_0) << "expiry " << expiry;
  }
  const double elapsed = NowMs() - start;
  EXPECT_GE(elapsed, 99.0);
  EXPECT_LT(elapsed, 5000.0);
  EXPECT_TRUE(CancelWaitableTimer(timer));
  WaitForSingleObject(timer, 0);  // an expiry just before the cancel stays signalled
  // 30 ms spans six periods, enough for a timer that was still running to show itself.
  EXPECT_EQ(WaitForSingleObject(timer, 30), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(timer));
}

// A timer held up for several periods comes back to its original phase instead of
// carrying the delay forward.
TEST_F(WaitableTimerTest, PeriodicTimerDoesNotDriftAfterADelay) {
  constexpr double kPeriodMs = 20;
  HANDLE timer = CreateWaitableTimer(nullptr, FALSE, nullptr);
  const double start = NowMs();
  ASSERT_TRUE(Arm(timer, -20 * kHundredNsPerMs, 20));
  ASSERT_EQ(WaitForSingleObject(timer, 2000), WAIT_OBJECT_0);
  {
    // Holds up the timer thread for two and a half periods.
    std::lock_guard<std::mutex> stall(kernel_detail::TheDispatcher().mutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(WaitForSingleObject(timer, 2000), WAIT_OBJECT_0);  // the late expiry
  double earliestPhase = kPeriodMs;
  // The stall runs from about 20 to 70 ms. A timer that restarted its period from there would
  // expire at 90, 110 and so on, a phase near 10, while one that keeps its schedule returns to
  // phases near 0.
  for (int expiry = 0; expiry < 10; ++expiry) {
    ASSERT_EQ(WaitForSingleObject(timer, 2000), WAIT_OBJECT_0);
    const double sinceStart = NowMs() - start;
    // The time past the last multiple of the period: 87 ms gives 87 - 20 * 4 = 7.
    const double phase = sinceStart - kPeriodMs * static_cast<int>(sinceStart / kPeriodMs);
    // Taking the smallest of ten phases keeps single late wake-ups from failing the test.
    earliestPhase = std::min(earliestPhase, phase);
  }
  EXPECT_LT(earliestPhase, 6.0) << "expiries moved away from multiples of the period";
  CloseHandle(timer);
}

TEST_F(WaitableTimerTest, SynchronisationTimerReleasesOneWaiterPerExpiry) {
  HANDLE timer = CreateWaitableTimer(nullptr, FALSE, nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
        ++released;
      }
    });
  }
  // Both threads must be asleep before the timer is armed, or the expiry would not show that just
  // one of two waiters is released.
  ASSERT_TRUE(AwaitWaiters(timer, 2));
  ASSERT_TRUE(Arm(timer, -10 * kHundredNsPerMs, 0));
  ASSERT_TRUE(::sonavel::test::Eventually([&] { return released.load() > 0; }));
  // Expiries are handled in order: once a later timer has fired, this expiry is done with.
  HANDLE later = CreateWaitableTimer(nullptr, FALSE, nullptr);
  ASSERT_TRUE(Arm(later, -20 * kHundredNsPerMs, 0));
  ASSERT_EQ(WaitForSingleObject(later, 2000), WAIT_OBJECT_0);
  CloseHandle(later);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(kernel_detail::WaitingThreads(timer), 1);
  // The released waiter consumed the signal, so nothing is left for a new wait.
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  // The second expiry frees the remaining waiter; without it the joins below would block for good.
  ASSERT_TRUE(Arm(timer, -1 * kHundredNsPerMs, 0));
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(released, 2);
  CloseHandle(timer);
}

// The waiting thread serves the timer: re-arming it for an earlier time, or a stop event, must
// reach a thread already asleep until the old due time.
TEST_F(WaitableTimerTest, WaiterFollowsARearmedTimerAndOtherObjects) {
  HANDLE timer = CreateWaitableTimer(nullptr, FALSE, nullptr);
  HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // The order matters: when several objects are signalled the lowest index is reported, so stop
  // takes precedence over the timer. A timer expiry is reported as WAIT_OBJECT_0 + 1.
  const HANDLE objects[2] = {stop, timer};
  ASSERT_TRUE(Arm(timer, -100000 * kHundredNsPerMs, 0));  // 100 s away
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] { result = WaitForMultipleObjects(2, objects, FALSE, INFINITE); });
  ASSERT_TRUE(AwaitWaiters(timer, 1));
  ASSERT_TRUE(Arm(timer, -20 * kHundredNsPerMs, 0));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);

  // Periodic, and a stop in between: the stop wins at once, the timer goes on afterwards.
  ASSERT_TRUE(Arm(timer, -10000 * kHundredNsPerMs, 10000));
  std::thread stopper([&] {
    // Sets the event once the main thread is waiting, so that the test covers waking a sleeper.
    AwaitWaiters(stop, 1);
    SetEvent(stop);
  });
  // The 5 s limit is shorter than the timer's 10 s due time, so the timer cannot end this wait.
  EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, 5000), WAIT_OBJECT_0);
  stopper.join();
  // The event is manual-reset and would otherwise win all the waits that follow.
  ResetEvent(stop);
  ASSERT_TRUE(Arm(timer, -1 * kHundredNsPerMs, 5));
  for (int expiry = 0; expiry < 5; ++expiry) {
    EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, 2000), WAIT_OBJECT_0 + 1);
  }
  CloseHandle(stop);
  CloseHandle(timer);
}

TEST_F(WaitableTimerTest, ManualTimerStaysSignalledUntilArmedAgain) {
  HANDLE timer = CreateWaitableTimer(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT) << "created non-signalled";
  ASSERT_TRUE(Arm(timer, -10 * kHundredNsPerMs, 0));
  EXPECT_EQ(WaitForSingleObject(timer, 2000), WAIT_OBJECT_0);
  // A successful wait does not consume a manual-reset timer's signal, so a second one succeeds at
  // once.
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
  // Arming clears the old signal immediately, although the new due time is 10 s away.
  ASSERT_TRUE(Arm(timer, -10000 * kHundredNsPerMs, 0));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CancelWaitableTimer(timer));
  CloseHandle(timer);
}

TEST_F(WaitableTimerTest, AbsoluteDueTimeIsOnThePerformanceCounter) {
  HANDLE timer = CreateWaitableTimer(nullptr, FALSE, nullptr);
  LARGE_INTEGER now{};
  ASSERT_TRUE(QueryPerformanceCounter(&now));
  // A positive due time is a point on the counter, whose ticks are 100 ns here, so this asks for
  // 30 ms after the reading.
  ASSERT_TRUE(Arm(timer, now.QuadPart + 30 * kHundredNsPerMs, 0));
  EXPECT_EQ(WaitForSingleObject(timer, 2000), WAIT_OBJECT_0);
  LARGE_INTEGER after{};
  QueryPerformanceCounter(&after);
  EXPECT_GE(after.QuadPart - now.QuadPart, 29 * kHundredNsPerMs);
  CloseHandle(timer);
}

TEST_F(WaitableTimerTest, CancelledOrClosedTimersDoNotFire) {
  HANDLE timer = CreateWaitableTimer(nullptr, FALSE, nullptr);
  ASSERT_TRUE(Arm(timer, -20 * kHundredNsPerMs, 0));
  EXPECT_TRUE(CancelWaitableTimer(timer));
  // Waits well past the cancelled due time of 20 ms.
  EXPECT_EQ(WaitForSingleObject(timer, 60), WAIT_TIMEOUT);
  // Closing an armed periodic timer takes it off the timer thread.
  ASSERT_TRUE(Arm(timer, -1 * kHundredNsPerMs, 1));
  EXPECT_TRUE(CloseHandle(timer));
  // The closed handle is no longer accepted, for arming or for cancelling.
  EXPECT_FALSE(Arm(timer, -1, 0));
  EXPECT_FALSE(CancelWaitableTimer(timer));
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(Arm(event, -1, 0)) << "not a timer";
  EXPECT_FALSE(Arm(nullptr, -1, 0));
  CloseHandle(event);
}

}  // namespace
}  // namespace platform
}  // namespace sonavel
