#include "platform/pulse/pulse_polled_loop.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace sonavel::platform::pulse {
namespace {

// Passes of one Pump: a dispatch may queue work for the next pass (a reply to send, a deferred
// write); a few passes are enough, and a loop that keeps finding work never holds a caller up.
constexpr int kPumpPasses = 4;
// What one wait of RunUntil may last, so that the deadline is checked often enough.
constexpr std::chrono::microseconds kLongestWait{50000};

}  // namespace

std::unique_ptr<PolledLoop> PolledLoop::Create(Connection& connection) {
  pa_mainloop* loop = Pulse().pa_mainloop_new();
  if (loop == nullptr) {
    return nullptr;
  }
  // Out of memory here must not leak the loop libpulse made.
  std::unique_ptr<PolledLoop> polled(new (std::nothrow) PolledLoop(connection, loop));
  if (polled == nullptr) {
    Pulse().pa_mainloop_free(loop);
  }
  return polled;
}

PolledLoop::PolledLoop(Connection& connection, pa_mainloop* loop)
    : connection_(connection), loop_(loop) {
  Pulse().pa_mainloop_set_poll_func(loop_, &PolledLoop::PollUnlocked, this);
}

PolledLoop::~PolledLoop() {
  Pulse().pa_mainloop_free(loop_);
}

pa_mainloop_api* PolledLoop::api() const {
  return Pulse().pa_mainloop_get_api(loop_);
}

int PolledLoop::PollUnlocked(struct pollfd* fds, unsigned long count, int timeoutMs, void* self) {
  if (timeoutMs == 0) {
    return ::poll(fds, count, 0);
  }
  // Waiting for the server: others may use the connection meanwhile (as with the connection's
  // own loop, whose thread polls without the lock).
  Connection& connection = static_cast<PolledLoop*>(self)->connection_;
  Pulse().pa_threaded_mainloop_unlock(connection.mainLoop_);
  const int result = ::poll(fds, count, timeoutMs);
  Pulse().pa_threaded_mainloop_lock(connection.mainLoop_);
  return result;
}

int PolledLoop::Iterate(int timeoutUs) {
  running_ = true;
  int dispatched = -1;
  if (Pulse().pa_mainloop_prepare(loop_, timeoutUs) >= 0 && Pulse().pa_mainloop_poll(loop_) >= 0) {
    dispatched = Pulse().pa_mainloop_dispatch(loop_);
  }
  running_ = false;
  return dispatched;
}

void PolledLoop::Pump(const Connection::Lock&) {
  if (running_) {
    return;  // another thread is in the loop and handles what has come
  }
  for (int pass = 0; pass < kPumpPasses; ++pass) {
    if (Iterate(0) <= 0) {
      return;
    }
  }
}

bool PolledLoop::RunUntil(const Connection::Lock&, const std::function<bool()>& done,
                          Deadline deadline) {
  for (;;) {
    if (done()) {
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    if (running_) {
      // Another thread is waiting in the loop: let it run, then look again.
      Pulse().pa_threaded_mainloop_unlock(connection_.mainLoop_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Pulse().pa_threaded_mainloop_lock(connection_.mainLoop_);
      continue;
    }
    if (Iterate(static_cast<int>(std::min(left, kLongestWait).count())) < 0) {
      return done();
    }
  }
}

}  // namespace sonavel::platform::pulse
