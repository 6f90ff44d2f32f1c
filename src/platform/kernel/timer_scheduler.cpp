// Periodic timers are re-queued one period after their previous due time, never after "now",
// so they do not drift; a scheduler that fell behind skips the periods it missed and keeps
// the phase.
#include "platform/kernel/timer_scheduler.h"

#include "platform/kernel/thread_name.h"

#include <condition_variable>
#include <system_error>
#include <thread>

namespace sonavel {
namespace platform {
namespace kernel_detail {
namespace {

struct Scheduler {
  ScheduledTimer* first = nullptr;  // earliest due
  std::condition_variable wakeUp;
  std::thread thread;
  bool ended = false;
};

// Guarded by the dispatcher lock; never destroyed (timers may be touched during exit).
Scheduler& TheScheduler() {
  static Scheduler* const scheduler = new Scheduler;
  return *scheduler;
}

void InsertLocked(Scheduler& scheduler, ScheduledTimer* timer) {
  ScheduledTimer* before = nullptr;
  ScheduledTimer* after = scheduler.first;
  while (after != nullptr && after->due <= timer->due) {
    before = after;
    after = after->next;
  }
  timer->previous = before;
  timer->next = after;
  if (before != nullptr) {
    before->next = timer;
  } else {
    scheduler.first = timer;
  }
  if (after != nullptr) {
    after->previous = timer;
  }
  timer->queued = true;
}

void RemoveLocked(Scheduler& scheduler, ScheduledTimer* timer) {
  if (timer->previous != nullptr) {
    timer->previous->next = timer->next;
  } else {
    scheduler.first = timer->next;
  }
  if (timer->next != nullptr) {
    timer->next->previous = timer->previous;
  }
  timer->previous = nullptr;
  timer->next = nullptr;
  timer->queued = false;
}

void RunScheduler() {
  SetCurrentThreadName("sonavel_timers");
  Scheduler& scheduler = TheScheduler();
  DispatcherLock lock(TheDispatcher().mutex);
  while (!scheduler.ended) {
    ScheduledTimer* timer = scheduler.first;
    if (timer == nullptr) {
      scheduler.wakeUp.wait(lock);
      continue;
    }
    const TimerClock::time_point now = TimerClock::now();
    if (timer->due > now) {
      // A copy: the timer may be deleted while this thread waits.
      const TimerClock::time_point due = timer->due;
      scheduler.wakeUp.wait_until(lock, due);
      continue;
    }
    RemoveLocked(scheduler, timer);
    if (timer->ExpireLocked() && timer->period > TimerClock::duration::zero()) {
      timer->due += timer->period;
      if (timer->due <= now) {
        timer->due += ((now - timer->due) / timer->period + 1) * timer->period;
      }
      InsertLocked(scheduler, timer);
    }
  }
}

// Stops and joins the scheduler thread when the process ends normally.
struct StopAtExit {
  ~StopAtExit() {
    Scheduler& scheduler = TheScheduler();
    {
      std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
      scheduler.ended = true;
      scheduler.wakeUp.notify_all();
    }
    if (scheduler.thread.joinable()) {
      scheduler.thread.join();
    }
  }
} stopAtExit;

}  // namespace

bool ScheduleLocked(ScheduledTimer* timer) {
  Scheduler& scheduler = TheScheduler();
  if (timer->queued) {
    RemoveLocked(scheduler, timer);
  }
  if (scheduler.ended) {
    return false;
  }
  if (!scheduler.thread.joinable()) {
    try {
      scheduler.thread = std::thread(RunScheduler);
    } catch (const std::system_error&) {
      return false;
    }
  }
  InsertLocked(scheduler, timer);
  if (scheduler.first == timer) {
    scheduler.wakeUp.notify_one();
  }
  return true;
}

void UnscheduleLocked(ScheduledTimer* timer) {
  if (timer->queued) {
    RemoveLocked(TheScheduler(), timer);
  }
}

}  // namespace kernel_detail
}  // namespace platform
}  // namespace sonavel
