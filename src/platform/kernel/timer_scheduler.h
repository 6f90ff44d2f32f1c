// The one thread that expires multimedia timers (waitable timers need none), started on first use
// and joined when the process ends.
#ifndef SONAVEL_PLATFORM_KERNEL_TIMER_SCHEDULER_H_
#define SONAVEL_PLATFORM_KERNEL_TIMER_SCHEDULER_H_

#include <chrono>

#include "platform/kernel/kernel_object.h"

namespace sonavel {
namespace platform {
namespace kernel_detail {

using TimerClock = std::chrono::steady_clock;

// A timer in the scheduler's queue (ordered by due time). All fields: dispatcher lock.
struct ScheduledTimer {
  virtual ~ScheduledTimer() = default;
  // Runs on the scheduler thread under the dispatcher lock when the timer is due. Returns
  // true to be queued again one period later; on false the scheduler never touches the timer
  // again (it may have deleted itself).
  virtual bool ExpireLocked() = 0;

  TimerClock::time_point due{};
  TimerClock::duration period{};  // zero: once
  ScheduledTimer* previous = nullptr;
  ScheduledTimer* next = nullptr;
  bool queued = false;
};

// Queues (or re-queues) the timer at its due time. False when the scheduler cannot run
// (its thread failed to start, or the process is ending). Lock held.
bool ScheduleLocked(ScheduledTimer* timer);
// Takes the timer out of the queue if it is there. Lock held.
void UnscheduleLocked(ScheduledTimer* timer);

}  // namespace kernel_detail
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_KERNEL_TIMER_SCHEDULER_H_
