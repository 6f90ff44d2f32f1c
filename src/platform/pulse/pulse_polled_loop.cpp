#include "platform/pulse/pulse_polled_loop.h"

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
  return static_cast<PolledLoop*>(self)->Poll(fds, count, timeoutMs);
}

int PolledLoop::Poll(struct pollfd* fds, unsigned long count, int timeoutMs) {
  if (mode_ != PollMode::kWait) {
    const bool found = mode_ == PollMode::kPumpFirst && freshRevents_ && SameAsKnown(fds, count);
    // A pass of Pump: never waits. What the pass leaves behind lets the next Pump look for work
    // with one poll(2): the descriptors and libpulse's next timer (its timeout, -1 for none).
    timerPending_ = timeoutMs >= 0;
    if (timerPending_) {
      timerDue_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
    if (found) {
      // NothingToDo has just polled these descriptors: its answer serves this pass.
      int ready = 0;
      for (unsigned long i = 0; i < count; ++i) {
        fds[i].revents = knownFds_[i].revents;
        ready += fds[i].revents != 0 ? 1 : 0;
      }
      return ready;
    }
    fdsKnown_ = count <= kMaxKnownFds;
    if (fdsKnown_) {
      knownFdCount_ = count;
      for (unsigned long i = 0; i < count; ++i) {
        knownFds_[i] = {fds[i].fd, fds[i].events, 0};
      }
    }
    // Later passes poll again: a server that sent several messages (PipeWire's does, after a
    // slow host held the thread up) is read to the end now, so that what the client cannot
    // keep overflows its own queue, where it shows, and not the server's.
    return ::poll(fds, count, 0);
  }
  if (timeoutMs == 0) {
    return ::poll(fds, count, 0);
  }
  // Waiting for the server: others may use the connection meanwhile (as with the connection's
  // own loop, whose thread polls without the lock).
  Pulse().pa_threaded_mainloop_unlock(connection_.mainLoop_);
  const int result = ::poll(fds, count, timeoutMs);
  Pulse().pa_threaded_mainloop_lock(connection_.mainLoop_);
  return result;
}

int PolledLoop::Iterate(int timeoutUs, PollMode mode) {
  running_ = true;
  mode_ = mode;
  int dispatched = -1;
  if (Pulse().pa_mainloop_prepare(loop_, timeoutUs) >= 0 && Pulse().pa_mainloop_poll(loop_) >= 0) {
    dispatched = Pulse().pa_mainloop_dispatch(loop_);
  }
  mode_ = PollMode::kWait;
  running_ = false;
  return dispatched;
}

bool PolledLoop::SameAsKnown(const struct pollfd* fds, unsigned long count) const {
  if (!fdsKnown_ || count != knownFdCount_) {
    return false;
  }
  for (unsigned long i = 0; i < count; ++i) {
    if (fds[i].fd != knownFds_[i].fd || fds[i].events != knownFds_[i].events) {
      return false;
    }
  }
  return true;
}

bool PolledLoop::NothingToDo(const Connection::Lock& lock, Clock::time_point now) {
  // Our own caller took the lock once since the loop settled; anyone else shows here.
  if (!settled_ || !fdsKnown_ || connection_.locksTaken(lock) != settledLocks_ + 1) {
    return false;
  }
  if (timerPending_ && (now == Clock::time_point::min() ? Clock::now() : now) >= timerDue_) {
    return false;
  }
  const int ready = ::poll(knownFds_.data(), knownFdCount_, 0);
  if (ready != 0) {
    freshRevents_ = ready > 0;  // something came: the first pass takes it from here
    return false;
  }
  settledLocks_ = connection_.locksTaken(lock);
  return true;
}

void PolledLoop::TakeArrivals(const Connection::Lock& lock, Clock::time_point now) {
  if (!running_ && NothingToDo(lock, now)) {
    return;
  }
  Pump(lock);
}

void PolledLoop::Pump(const Connection::Lock& lock) {
  if (running_) {
    return;  // another thread is in the loop and handles what has come
  }
  settled_ = false;
  for (int pass = 0; pass < kPumpPasses; ++pass) {
    const int dispatched = Iterate(-1, pass == 0 ? PollMode::kPumpFirst : PollMode::kPumpAgain);
    freshRevents_ = false;
    if (dispatched <= 0) {
      settled_ = dispatched == 0;
      settledLocks_ = connection_.locksTaken(lock);
      return;
    }
  }
}

bool PolledLoop::RunUntil(const Connection::Lock&, const std::function<bool()>& done,
                          Deadline deadline) {
  settled_ = false;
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
    if (Iterate(static_cast<int>(std::min(left, kLongestWait).count()), PollMode::kWait) < 0) {
      return done();
    }
  }
}

}  // namespace sonavel::platform::pulse
