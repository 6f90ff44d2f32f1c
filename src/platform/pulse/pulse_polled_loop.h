// A main loop that no thread of its own runs: the threads that use its streams run it when they
// call them. A loopback client's capture thread already wakes on its own timer to read; taking
// the server's fragments off the socket then, instead of on a main-loop thread woken by every
// fragment, saves the process one wake-up (or more) per fragment.
//
// Everything with the connection's main-loop lock held, as for the connection's own loop; the
// lock is released while the loop waits for the server. One thread runs the loop at a time; a
// thread that finds it running leaves it to that thread.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_POLLED_LOOP_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_POLLED_LOOP_H_

#include <functional>
#include <memory>

#include "platform/pulse/pulse_connection.h"

namespace sonavel::platform::pulse {

class PolledLoop {
 public:
  // Null when libpulse cannot make a main loop.
  static std::unique_ptr<PolledLoop> Create(Connection& connection);
  ~PolledLoop();
  PolledLoop(const PolledLoop&) = delete;
  PolledLoop& operator=(const PolledLoop&) = delete;

  pa_mainloop_api* api() const;

  // Handles what the server has sent and sends what is queued, without waiting.
  void Pump(const Connection::Lock& lock);
  // Runs the loop until done() is true, the loop fails or the deadline passes. True when done()
  // became true.
  bool RunUntil(const Connection::Lock& lock, const std::function<bool()>& done, Deadline deadline);

 private:
  PolledLoop(Connection& connection, pa_mainloop* loop);
  // One pass: prepare (at most `timeoutUs` of waiting), poll, dispatch. The number of sources
  // dispatched, or -1 when the loop failed.
  int Iterate(int timeoutUs);
  static int PollUnlocked(struct pollfd* fds, unsigned long count, int timeoutMs, void* self);

  Connection& connection_;
  pa_mainloop* const loop_;
  bool running_ = false;  // main-loop lock
};

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_POLLED_LOOP_H_
