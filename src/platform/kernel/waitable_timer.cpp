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

HANDLE CreateWaitableTimer(bool manualReset) {
  auto* timer = new (std::nothrow) WaitableTimerObject(manualReset);
  if (timer == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return PublishHandle(timer);
}

bool SetWaitableTimer(HANDLE handle, int64_t dueTime, int32_t periodMs) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  WaitableTimerObject* timer = LookUpTimerLocked(handle);
  if (timer == nullptr) {
    return false;
  }
  if (periodMs < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Arming a timer makes it non-signalled until it expires.
  timer->signalled = false;
  timer->due = DueTimeOf(dueTime);
  timer->period = std::chrono::milliseconds(periodMs);
  if (!ScheduleLocked(timer)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

bool CancelWaitableTimer(HANDLE handle) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  WaitableTimerObject* timer = LookUpTimerLocked(handle);
  if (timer == nullptr) {
    return false;
  }
  UnscheduleLocked(timer);
  return true;
}

}  // namespace platform
}  // namespace sonavel
