/*
 * Wraps one auto-reset event, signalled by Set or by a multimedia timer. StartTimer keeps the
 * running timer's id in timerId_, where 0 means none, and StopTimer takes it out again.
 */
#include "system/event_windows.h"

#include <new>

namespace sonavel {

EventWindows::EventWindows() : event_(platform::CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}

EventWindows::~EventWindows() {
  // A timer left running would signal a closed handle.
  StopTimer();
  platform::CloseHandle(event_);
}

bool EventWindows::Set() {
  return platform::SetEvent(event_);
}

bool EventWindows::Reset() {
  return platform::ResetEvent(event_);
}

EventWaitResult EventWindows::Wait(uint32_t milliseconds) {
  switch (platform::WaitForSingleObject(event_, milliseconds)) {
    case WAIT_OBJECT_0:
      return WaitSignaled;
    case WAIT_TIMEOUT:
      return WaitTimeout;
    default:
      return WaitError;
  }
}

bool EventWindows::StartTimer(bool periodic, uint32_t milliseconds) {
  StopTimer();
  const uint32_t flags = periodic ? (TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE)
                                  : (TIME_ONESHOT | TIME_CALLBACK_EVENT_SET);
  // With these flags timeSetEvent takes an event handle in place of a callback, hence the cast. It
  // returns 0 on failure.
  const uint32_t id = platform::timeSetEvent(
      milliseconds, 0, reinterpret_cast<platform::LPTIMECALLBACK>(event_), 0, flags);
  timerId_.store(id);
  return id != 0;
}

bool EventWindows::StopTimer() {
  // The exchange gives the id to one caller, so two concurrent stops do not both kill the timer.
  const uint32_t id = timerId_.exchange(0);
  if (id != 0) {
    platform::timeKillEvent(id);
  }
  return true;
}

EventWrapper* NewEvent() {
  return new (std::nothrow) EventWindows();
}

}  // namespace sonavel
