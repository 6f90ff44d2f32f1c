// Waitable timers: kernel objects signalled at their due time by the threads that wait on them.
//
// No timer thread is involved: a wait on a timer brings it up to date and sleeps until its due
// time at the latest (see KernelObject::CatchUpLocked), so a thread polling on a periodic timer
// wakes once per period, not twice (a timer thread's and its own). A timer that nobody waits on
// is only brought up to date when somebody next looks at it, with the same result.
#include <algorithm>
#include <chrono>
#include <new>

#include "platform/kernel/kernel_object.h"

namespace sonavel {
namespace platform {

using namespace kernel_detail;

namespace {

using TimerClock = std::chrono::steady_clock;
using HundredNanoseconds = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
// Far enough for any real use, near enough that no clock arithmetic overflows.
constexpr int64_t kLongestDueTime = int64_t{10000000} * 3600 * 24 * 365 * 100;

struct WaitableTimerObject final : KernelObject {
  explicit WaitableTimerObject(bool isManualReset)
      : KernelObject(ObjectKind::kWaitableTimer, isManualReset) {}

  // A synchronisation timer releases one wait per expiry; a manual one stays signalled. A
  // periodic timer's next due time is one period after the previous one, never after "now", so
  // it does not drift; expiries missed meanwhile count as one and the phase is kept.
  bool CatchUpLocked(TimerClock::time_point now, TimerClock::time_point* nextDue) override {
    if (!armed) {
      return false;
    }
    if (due <= now) {
      if (period > TimerClock::duration::zero()) {
        due += ((now - due) / period + 1) * period;
      } else {
        armed = false;
      }
      SignalLocked(this);
      if (!armed) {
        return false;
      }
    }
    *nextDue = due;
    return true;
  }

  // All: dispatcher lock.
  bool armed = false;
  TimerClock::time_point due{};
  TimerClock::duration period{};  // zero: once
};

WaitableTimerObject* LookUpTimerLocked(HANDLE handle) {
  return static_cast<WaitableTimerObject*>(LookUpLocked(handle, ObjectKind::kWaitableTimer));
}

TimerClock::time_point DueTimeOf(int64_t dueTime) {
  if (dueTime < 0) {
    const uint64_t magnitude = 0 - static_cast<uint64_t>(dueTime);
    const auto relative =
        HundredNanoseconds(static_cast<int64_t>(std::min<uint64_t>(magnitude, kLongestDueTime)));
    return TimerClock::now() + std::chrono::duration_cast<TimerClock::duration>(relative);
  }
  // Absolute: the performance counter's 100-ns units on the same clock.
  const auto sinceClockStart = HundredNanoseconds(std::min(dueTime, kLongestDueTime));
  return TimerClock::time_point(std::chrono::duration_cast<TimerClock::duration>(sinceClockStart));
}

}  // namespace

HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset,
                                   LPCWSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* timer = new (std::nothrow) WaitableTimerObject(manualReset != FALSE);
  if (timer == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return PublishHandle(timer);
}

BOOL WINAPI SetWaitableTimer(HANDLE handle, const LARGE_INTEGER* dueTime, LONG period,
                             PTIMERAPCROUTINE completionRoutine, LPVOID /*argument*/,
                             BOOL /*resume*/) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  WaitableTimerObject* timer = LookUpTimerLocked(handle);
  if (timer == nullptr) {
    return FALSE;
  }
  if (dueTime == nullptr || period < 0 || completionRoutine != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Arming a timer makes it non-signalled until it expires.
  timer->signalled = false;
  timer->due = DueTimeOf(dueTime->QuadPart);
  timer->period = std::chrono::milliseconds(period);
  timer->armed = true;
  // Threads already waiting on it sleep until the old due time: they look again now.
  NudgeWaitersLocked(timer);
  return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE handle) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  WaitableTimerObject* timer = LookUpTimerLocked(handle);
  if (timer == nullptr) {
    return FALSE;
  }
  timer->armed = false;
  return TRUE;
}

}  // namespace platform
}  // namespace sonavel
