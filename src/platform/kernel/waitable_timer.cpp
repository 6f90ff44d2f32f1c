// Waitable timers: kernel objects that the timer scheduler signals at their due time.
#include <algorithm>
#include <new>

#include "platform/kernel/timer_scheduler.h"

namespace sonavel {
namespace platform {

using namespace kernel_detail;

namespace {

using HundredNanoseconds = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
// Far enough for any real use, near enough that no clock arithmetic overflows.
constexpr int64_t kLongestDueTime = int64_t{10000000} * 3600 * 24 * 365 * 100;

struct WaitableTimerObject final : KernelObject, ScheduledTimer {
  explicit WaitableTimerObject(bool isManualReset)
      : KernelObject(ObjectKind::kWaitableTimer, isManualReset) {}

  // A synchronisation timer releases one wait per expiry; a manual one stays signalled.
  bool ExpireLocked() override {
    SignalLocked(this);
    return true;
  }

  void RetireLocked() override { UnscheduleLocked(this); }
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
  if (!ScheduleLocked(timer)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE handle) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  WaitableTimerObject* timer = LookUpTimerLocked(handle);
  if (timer == nullptr) {
    return FALSE;
  }
  UnscheduleLocked(timer);
  return TRUE;
}

}  // namespace platform
}  // namespace sonavel
