// Sets a client's event when the server has been quiet for a while. The server asks a playback
// stream for data, and sends a record stream data, at its own pace: a null sink that idled at
// its longest latency (two seconds) keeps a new stream waiting until what it rendered ahead has
// played, so a client that waits on its event for a fraction of a second (as the platform sets
// it every period) would give up on a stream that works. The client that wakes finds nothing to
// do and waits again; nothing is made up.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_EVENT_WATCHDOG_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_EVENT_WATCHDOG_H_

#include "platform/pulse/pulse_library.h"

namespace sonavel::platform::pulse {

class Connection;

class EventWatchdog {
 public:
  using Wake = void (*)(void* target);
  // The longest a started stream's client waits for its event.
  static constexpr pa_usec_t kQuietLimitUsec = 100000;

  EventWatchdog() = default;
  EventWatchdog(const EventWatchdog&) = delete;
  EventWatchdog& operator=(const EventWatchdog&) = delete;
  ~EventWatchdog();

  // Main-loop lock held for all calls. Calls wake(target) on the main-loop thread whenever
  // kQuietLimitUsec pass without NoteActivity. Arming an armed watchdog restarts it.
  void Arm(const Connection& connection, Wake wake, void* target);
  void Disarm();
  void NoteActivity() { active_ = true; }
  bool armed() const { return timer_ != nullptr; }

 private:
  static void OnTimer(pa_mainloop_api* api, pa_time_event* timer, const struct timeval* when,
                      void* self);

  pa_context* context_ = nullptr;  // whose main loop runs the timer
  pa_mainloop_api* api_ = nullptr;
  pa_time_event* timer_ = nullptr;
  Wake wake_ = nullptr;
  void* target_ = nullptr;
  bool active_ = false;
};

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_EVENT_WATCHDOG_H_
