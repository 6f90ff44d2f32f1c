// One connection to the sound server: a libpulse threaded main loop and its context. Every
// object of the backend holds the connection it was made with; the main-loop thread stops when
// the last of them goes.
//
// Calls from the backend's callers never wait for the server without a deadline: they take the
// main-loop lock, start an operation and wait for it with Await/WaitUntil, which give up at the
// deadline or as soon as the connection is lost.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_CONNECTION_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_CONNECTION_H_

#include "platform/pulse/pulse_library.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonavel::platform::pulse {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// What one call of the platform interface may spend waiting for the server: well below a
// second, so that a call never blocks longer than that even when it waits twice.
constexpr std::chrono::milliseconds kCallBudget{450};

inline Deadline CallDeadline() {
  return Clock::now() + kCallBudget;
}

class PolledLoop;
class SessionVolumes;
struct SessionVolume;

// Told about server events, on the main-loop thread with the main-loop lock held; and about
// session volume changes, on the caller's thread with the main-loop lock held.
class ConnectionListener {
 public:
  virtual void OnServerLost() = 0;
  // A sink (PA_SUBSCRIPTION_EVENT_SINK), source (..._SOURCE) or playback stream
  // (..._SINK_INPUT) left the server.
  virtual void OnDeviceRemoved(pa_subscription_event_type_t facility, uint32_t index) = 0;
  // A playback stream (sink input) was added to the server or changed.
  virtual void OnPlaybackStreamAdded(uint32_t /*index*/) {}
  // The process's session on an endpoint (flow and name) has a new level or mute.
  virtual void OnSessionVolume(int flow, const std::string& endpoint,
                               const SessionVolume& volume) = 0;

 protected:
  ~ConnectionListener() = default;
};

class Connection {
 public:
  // Connects (never spawning a server) and waits until the context is ready. Null with a reason
  // in *error (when not null) when the server does not answer before the deadline.
  static std::shared_ptr<Connection> Open(std::shared_ptr<SessionVolumes> sessions,
                                          Deadline deadline, std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the main-loop lock; every libpulse call outside the main-loop callbacks needs it.
  class Lock {
   public:
    explicit Lock(Connection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Connection& connection_;
  };

  pa_context* context() const { return context_; }
  // The main loop's interface (its timers), for objects whose callbacks run on that loop.
  pa_mainloop_api* api() const { return Pulse().pa_threaded_mainloop_get_api(mainLoop_); }

  // With the lock held: a context of its own for one record stream, on this connection's main
  // loop, ready (null when it is not ready before the deadline or the connection is lost).
  // PipeWire's server delays the data of record streams that share a context by up to seconds
  // (see docs/design-notes.md); streams on contexts of their own each get theirs in time.
  // With `loop`, the context runs on that loop instead of the connection's thread.
  pa_context* OpenStreamContext(const Lock& lock, Deadline deadline, PolledLoop* loop = nullptr);
  // With the lock held: disconnects and releases a context from OpenStreamContext.
  void CloseStreamContext(const Lock& lock, pa_context* context);
  const std::shared_ptr<SessionVolumes>& sessions() const { return sessions_; }

  // With the lock held: how often the lock has been taken by a caller (Lock, or taken back after
  // a wait). A polled loop that finds it moved on by one (its own caller) knows that nobody else
  // has called libpulse since it last looked.
  uint64_t locksTaken(const Lock&) const { return locksTaken_; }

  // Connected, and the connection has not been lost since.
  bool Usable() const { return usable_.load(std::memory_order_acquire); }

  // With the lock held: waits until done() is true, the connection is lost or the deadline
  // passes. The lock is released while waiting. True when done() became true.
  bool WaitUntil(const Lock& lock, const std::function<bool()>& done, Deadline deadline);

  // With the lock held: waits for the operation to finish and unreferences it. On a timeout the
  // operation is cancelled, so its callback never runs after this returns. False unless done.
  // A null operation (libpulse refused to start it) is false.
  bool Await(const Lock& lock, pa_operation* operation, Deadline deadline);

  // Wakes the callers in WaitUntil/Await; main-loop callbacks call it after changing state.
  void Wake();

  // With the lock held.
  void AddListener(ConnectionListener* listener);
  void RemoveListener(ConnectionListener* listener);
  template <class Visitor>
  void ForEachListener(const Visitor& visit) {
    for (ConnectionListener* listener : listeners_) {
      visit(listener);
    }
  }

  // The text of the context's last error.
  std::string LastError() const;

 private:
  explicit Connection(std::shared_ptr<SessionVolumes> sessions);
  bool Start(Deadline deadline, std::string* error);
  pa_context* NewContext(pa_mainloop_api* api);
  static void OnContextState(pa_context* context, void* self);
  static void OnSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                             void* self);
  static void OnOperationState(pa_operation* operation, void* self);
  static void OnStreamContextState(pa_context* context, void* self);
  void MarkLost();
  friend class PolledLoop;  // releases the lock while it waits, as the connection's thread does

  std::shared_ptr<SessionVolumes> sessions_;
  pa_threaded_mainloop* mainLoop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<bool> usable_{false};
  bool lost_ = false;                           // main-loop lock
  uint64_t locksTaken_ = 0;                     // main-loop lock
  std::vector<ConnectionListener*> listeners_;  // main-loop lock

  std::mutex wakeMutex_;
  std::condition_variable wakeCondition_;
  uint64_t wakeups_ = 0;  // wakeMutex_
};

namespace testing {
// Connections (and so main-loop threads) alive in the process.
int LiveConnections();
}  // namespace testing

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_CONNECTION_H_
