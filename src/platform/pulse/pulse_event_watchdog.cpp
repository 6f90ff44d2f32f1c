/*
 * Runs a repeating timer on the connection's main loop that wakes the target after an interval
 * without activity. NoteActivity sets a flag, and each tick tests it, clears it and schedules the
 * next tick.
 */
#include "platform/pulse/pulse_event_watchdog.h"

#include "platform/pulse/pulse_connection.h"

namespace sonavel::platform::pulse {

EventWatchdog::~EventWatchdog() {
  // The owner disarms it with the lock held before it goes; this only guards a forgotten call.
  Disarm();
}

void EventWatchdog::Arm(const Connection& connection, Wake wake, void* target) {
  Disarm();
  context_ = connection.context();
  api_ = connection.api();
  wake_ = wake;
  target_ = target;
  active_ = false;
  timer_ = Pulse().pa_context_rttime_new(context_, Pulse().pa_rtclock_now() + kQuietLimitUsec,
                                         &EventWatchdog::OnTimer, this);
}

void EventWatchdog::Disarm() {
  // Harmless when not armed, which lets Arm and the destructor call it unconditionally.
  if (timer_ != nullptr) {
    api_->time_free(timer_);
    timer_ = nullptr;
  }
}

void EventWatchdog::OnTimer(pa_mainloop_api*, pa_time_event* timer, const struct timeval*,
                            void* self) {
  auto* watchdog = static_cast<EventWatchdog*>(self);
  // `wake_` must not disarm the watchdog, because the timer is used again after it returns.
  if (!watchdog->active_) {
    watchdog->wake_(watchdog->target_);
  }
  watchdog->active_ = false;
  // A libpulse time event fires once per setting, so without this there would be no further ticks.
  Pulse().pa_context_rttime_restart(watchdog->context_, timer,
                                    Pulse().pa_rtclock_now() + kQuietLimitUsec);
}

}  // namespace sonavel::platform::pulse
