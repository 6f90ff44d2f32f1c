// A main loop that no thread of its own runs: the threads that use its streams run it when they
// call them. A loopback client's capture thread already wakes on its own timer to read; taking
// the server's fragments off the socket then, instead of on a main-loop thread woken by every
// fragment, saves the process one wake-up (or more) per fragment.
//
// Everything with the connection's main-loop lock held, as for the connection's own loop; the
// lock is released while the loop waits for the server. One thread runs the loop at a time; a
// thread that finds it running leaves it to that thread.
//
// Most polls find nothing (the server sends a fragment per period, the thread polls twice per
// period), so a poll that finds nothing costs one non-blocking poll(2) of the loop's descriptors
// and nothing else: no pass of libpulse's loop, which would read its wake-up pipe and poll
// again. That needs the loop settled at its last pass (nothing deferred), its descriptors and
// its next timer as that pass left them, and nobody having called libpulse since (the
// connection's lock not taken by others, no Touch).
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_POLLED_LOOP_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_POLLED_LOOP_H_

#include <poll.h>

#include <array>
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

  // Handles what the server has sent and sends what is queued, without waiting: after a caller
  // queued a request (start, stop, flush).
  void Pump(const Connection::Lock& lock);
  // The same for a caller that only wants what the server sent, and has not called libpulse
  // under this lock: when the loop is settled and nothing came, one poll(2) and no more. `now`:
  // the caller's reading of the clock, if it has one.
  void TakeArrivals(const Connection::Lock& lock, Clock::time_point now = Clock::time_point::min());
  // Lock held: libpulse was called for this loop's context without the connection's Lock (from
  // a callback on the connection's thread); the next TakeArrivals runs the loop whatever it finds.
  void Touch() { settled_ = false; }
  // Runs the loop until done() is true, the loop fails or the deadline passes. True when done()
  // became true.
  bool RunUntil(const Connection::Lock& lock, const std::function<bool()>& done, Deadline deadline);

 private:
  PolledLoop(Connection& connection, pa_mainloop* loop);
  enum class PollMode { kWait, kPumpFirst, kPumpAgain };
  static constexpr unsigned long kMaxKnownFds = 8;

  // One pass: prepare (at most `timeoutUs` of waiting, -1 without limit), poll, dispatch. The
  // number of sources dispatched, or -1 when the loop failed.
  int Iterate(int timeoutUs, PollMode mode);
  // True when the loop is settled and nothing has come or fallen due since (one poll(2)).
  bool NothingToDo(const Connection::Lock& lock, Clock::time_point now);
  bool SameAsKnown(const struct pollfd* fds, unsigned long count) const;
  static int PollUnlocked(struct pollfd* fds, unsigned long count, int timeoutMs, void* self);
  int Poll(struct pollfd* fds, unsigned long count, int timeoutMs);

  Connection& connection_;
  pa_mainloop* const loop_;
  // All below: main-loop lock.
  bool running_ = false;
  PollMode mode_ = PollMode::kWait;
  // The loop's state at the end of the last Pump whose last pass dispatched nothing.
  bool settled_ = false;
  uint64_t settledLocks_ = 0;  // the connection's locksTaken then
  std::array<struct pollfd, kMaxKnownFds> knownFds_{};
  unsigned long knownFdCount_ = 0;
  bool fdsKnown_ = false;
  bool freshRevents_ = false;  // knownFds_ hold what NothingToDo's poll just found
  bool timerPending_ = false;  // libpulse has a timer at timerDue_
  Clock::time_point timerDue_{};
};

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_POLLED_LOOP_H_
