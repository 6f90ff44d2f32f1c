// Multimedia timers that set or pulse an event, on the timer scheduler.
//
// Expiry and timeKillEvent both run under the dispatcher lock, so once timeKillEvent has
// returned the timer can no longer touch its event. A timer holds a reference to its event,
// so closing the event's handle early is harmless.
#include <new>
#include <unordered_map>

#include "platform/kernel/timer_scheduler.h"

namespace sonavel {
namespace platform {

using namespace kernel_detail;

namespace {

constexpr uint32_t kCallbackKinds = TIME_CALLBACK_EVENT_SET | TIME_CALLBACK_EVENT_PULSE;
constexpr uint32_t kLongestDelayMs = 1000000;

struct MultimediaTimer;

struct MultimediaTimers {
  std::unordered_map<uint32_t, MultimediaTimer*> byId;
  uint32_t lastId = 0;
};

// Guarded by the dispatcher lock; never destroyed.
MultimediaTimers& TheTimers() {
  static MultimediaTimers* const timers = new MultimediaTimers;
  return *timers;
}

struct MultimediaTimer final : ScheduledTimer {
  MultimediaTimer(uint32_t timerId, KernelObject* timerEvent, bool pulses)
      : id(timerId), event(timerEvent), pulse(pulses) {}

  bool ExpireLocked() override {
    if (pulse) {
      PulseLocked(event);
    } else {
      SignalLocked(event);
    }
    if (period > TimerClock::duration::zero()) {
      return true;
    }
    // A one-shot timer ends with its expiry.
    TheTimers().byId.erase(id);
    // The last reference to an event can go here: an event holds nothing that needs the lock.
    delete ReleaseLocked(event);
    delete this;
    return false;
  }

  const uint32_t id;
  KernelObject* const event;
  const bool pulse;
};

uint32_t NextFreeIdLocked(MultimediaTimers& timers) {
  do {
    ++timers.lastId;
  } while (timers.lastId == 0 || timers.byId.count(timers.lastId) != 0);
  return timers.lastId;
}

}  // namespace

MMRESULT WINAPI timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback,
                             DWORD_PTR user, UINT flags) {
  (void)resolutionMs;  // the scheduler is as precise as the system allows anyway
  (void)user;          // only callback functions receive it
  const uint32_t kind = flags & kCallbackKinds;
  if (delayMs == 0 || delayMs > kLongestDelayMs ||
      (kind != TIME_CALLBACK_EVENT_SET && kind != TIME_CALLBACK_EVENT_PULSE)) {
    return 0;
  }
  // With the event kinds, the callback argument carries the event's handle.
  HANDLE event = reinterpret_cast<HANDLE>(callback);
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  KernelObject* object = LookUpLocked(event, ObjectKind::kEvent);
  if (object == nullptr) {
    return 0;
  }
  MultimediaTimers& timers = TheTimers();
  auto* timer = new (std::nothrow)
      MultimediaTimer(NextFreeIdLocked(timers), object, kind == TIME_CALLBACK_EVENT_PULSE);
  if (timer == nullptr) {
    return 0;
  }
  try {
    timers.byId.emplace(timer->id, timer);
  } catch (const std::bad_alloc&) {
    delete timer;
    return 0;
  }
  timer->due = TimerClock::now() + std::chrono::milliseconds(delayMs);
  if ((flags & TIME_PERIODIC) != 0) {
    timer->period = std::chrono::milliseconds(delayMs);
  }
  if (!ScheduleLocked(timer)) {
    timers.byId.erase(timer->id);
    delete timer;
    return 0;
  }
  ++object->references;
  return timer->id;
}

MMRESULT WINAPI timeKillEvent(UINT timerId) {
  KernelObject* lastOfEvent = nullptr;
  {
    std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
    MultimediaTimers& timers = TheTimers();
    auto found = timers.byId.find(timerId);
    if (found == timers.byId.end()) {
      return MMSYSERR_INVALPARAM;
    }
    MultimediaTimer* timer = found->second;
    timers.byId.erase(found);
    UnscheduleLocked(timer);
    lastOfEvent = ReleaseLocked(timer->event);
    delete timer;
  }
  delete lastOfEvent;
  return TIMERR_NOERROR;
}

namespace testing {

int LiveMultimediaTimers() {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  return static_cast<int>(TheTimers().byId.size());
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
