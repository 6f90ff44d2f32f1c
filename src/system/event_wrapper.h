// An auto-reset waitable event, optionally signalled by a multimedia timer.
#ifndef SONAVEL_SYSTEM_EVENT_WRAPPER_H_
#define SONAVEL_SYSTEM_EVENT_WRAPPER_H_

#include <cstdint>

namespace sonavel {

enum EventWaitResult { WaitSignaled = 1, WaitError = 2, WaitTimeout = 3 };

constexpr uint32_t kEventInfinite = 0xFFFFFFFFu;

class EventWrapper {
 public:
  virtual ~EventWrapper() = default;
  virtual bool Set() = 0;
  virtual bool Reset() = 0;
  // Waits up to `milliseconds` (kEventInfinite: no limit); a successful wait consumes the signal.
  virtual EventWaitResult Wait(uint32_t milliseconds) = 0;
  // Periodic: the event is pulsed every `milliseconds`; one-shot: set once after them.
  // Replaces a running timer. The owner stops the timer before destroying the event.
  virtual bool StartTimer(bool periodic, uint32_t milliseconds) = 0;
  virtual bool StopTimer() = 0;
};

// Null only when memory is exhausted.
EventWrapper* NewEvent();

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_EVENT_WRAPPER_H_
