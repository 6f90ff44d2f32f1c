/*
 * Checks events and the single and multiple waits on them: which waiters a signal releases, what a
 * successful wait consumes, and which calls are refused. Tests that need a blocked thread start
 * one, use AwaitWaiters to see it waiting, and only then signal, pulse or close the handle.
 * Results written by such a thread are read after join. The shared fixture then checks that no
 * kernel object or thread outlives the test.
 */
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_test_support.h"

namespace sonavel {
namespace platform {
namespace {

using EventTest = KernelTest;

TEST_F(EventTest, AutoResetReleasesOneWaitPerSignal) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(event));
  // An event is a flag and not a counter: the second signal merges with the first, so one wait
  // succeeds and the next times out.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(EventTest, ManualResetStaysSignalledUntilReset) {
  // The second argument asks for manual reset and the third for an event that starts signalled.
  HANDLE event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(EventTest, TimeoutTakesAboutTheTimeAsked) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  const double start = NowMs();
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  const double elapsed = NowMs() - start;
  // The lower bound gives 1 ms of slack for rounding between clocks; the upper one is loose so
  // that a busy machine still passes.
  EXPECT_GE(elapsed, 49.0);
  EXPECT_LT(elapsed, 5000.0);
  EXPECT_TRUE(CloseHandle(event));
}

// Pulses release the waiters present at that moment (all of them, or one for auto-reset)
// and leave nothing signalled behind.
TEST_F(EventTest, PulseReleasesThePresentWaiters) {
  for (const bool manualReset : {true, false}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    HANDLE event = CreateEvent(nullptr, manualReset, FALSE, nullptr);
    // With nobody waiting, the pulse is lost and is not kept for the next wait.
    EXPECT_TRUE(PulseEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
          ++released;
        }
      });
    }
    // A pulse reaches only threads that are already waiting, so all three must be blocked before
    // it is sent.
    ASSERT_TRUE(AwaitWaiters(event, 3));
    EXPECT_TRUE(PulseEvent(event));
    const int expected = manualReset ? 3 : 1;
    // Released threads must be off the waiting count by the time PulseEvent returns: 0 are left
    // for manual reset and 2 for auto-reset.
    EXPECT_EQ(kernel_detail::WaitingThreads(event), 3 - expected);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // Frees the threads the pulse left behind. Signals to an auto-reset event can merge, so two
    // calls might release just one thread; the loop therefore goes on until all three have counted
    // themselves.
    while (released < 3) {
      SetEvent(event);
      std::this_thread::yield();
    }
    for (std::thread& waiter : waiters) {
      waiter.join();
    }
    EXPECT_TRUE(CloseHandle(event));
  }
}

TEST_F(EventTest, WaitAnyReturnsLowestSignalledIndexAndConsumesOnlyIt) {
  HANDLE shutdown = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE timer = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE handles[] = {shutdown, timer};
  SetEvent(timer);
  SetEvent(shutdown);
  // The timer was signalled first, yet index 0 wins. The wait must leave the timer's signal alone,
  // or the next call could not return index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
  CloseHandle(shutdown);
  CloseHandle(timer);
}

TEST_F(EventTest, WaitAnyIsReleasedByASignalFromAnotherThread) {
  HANDLE first = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE handles[] = {first, second};
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForMultipleObjects(2, handles, FALSE, INFINITE); });
  ASSERT_TRUE(AwaitWaiters(second, 1));
  SetEvent(second);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(EventTest, WaitAllNeedsEveryObjectAndConsumesAll) {
  HANDLE autoEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE manualEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE handles[] = {autoEvent, manualEvent};
  SetEvent(autoEvent);
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 20), WAIT_TIMEOUT);
  // This wait also takes the signal, so the second half starts with both events unset.
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0) << "a failed wait-all took it";

  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForMultipleObjects(2, handles, TRUE, INFINITE); });
  ASSERT_TRUE(AwaitWaiters(autoEvent, 1));
  SetEvent(manualEvent);
  // With only the manual event set, the waiter must stay blocked and must not take that signal
  // early.
  EXPECT_EQ(kernel_detail::WaitingThreads(autoEvent), 1);
  SetEvent(autoEvent);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  // Consuming has no effect on a manual-reset event, so it is still signalled after the wait-all.
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  CloseHandle(autoEvent);
  CloseHandle(manualEvent);
}

TEST_F(EventTest, BadWaitsFail) {
  HANDLE event = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  HANDLE closed = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  CloseHandle(closed);
  // One handle more than a wait accepts, all of them the same valid event, so the count alone is
  // the reason for the refusal.
  HANDLE tooMany[MAXIMUM_WAIT_OBJECTS + 1];
  for (HANDLE& handle : tooMany) {
    handle = event;
  }
  HANDLE withNull[] = {event, nullptr};
  HANDLE withClosed[] = {event, closed};
  HANDLE twice[] = {event, event};

  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(2, withNull, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(2, withClosed, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(0, tooMany, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, tooMany, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Duplicates are refused when waiting for all. The next call shows that waiting for any accepts
  // them, and that the maximum count itself is allowed.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, tooMany, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(SetEvent(closed));
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(EventTest, HandleClosedDuringAWaitKeepsTheObjectUntilTheWaitEnds) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  DWORD result = WAIT_FAILED;
  // The wait must be long enough for AwaitWaiters to see it and for the handle to be closed while
  // it is still running.
  std::thread waiter([&] { result = WaitForSingleObject(event, 100); });
  ASSERT_TRUE(AwaitWaiters(event, 1));
  EXPECT_TRUE(CloseHandle(event));
  waiter.join();
  // The wait runs to its normal timeout and does not fail, because it holds the object
  // independently of the handle.
  EXPECT_EQ(result, WAIT_TIMEOUT);
}

}  // namespace
}  // namespace platform
}  // namespace sonavel
