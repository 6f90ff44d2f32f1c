/*
 * Runs a libpulse threaded main loop with one context and turns its asynchronous calls into waits
 * with a deadline. Open builds the object and Start brings it up; after that a caller holds a
 * Lock, starts an operation and hands it to Await, which sleeps in WaitUntil. State callbacks on
 * the main-loop thread call Wake, whose counter and condition variable end that sleep. When the
 * context fails, MarkLost sets the lost flag for good: waits give up, listeners are told, and a
 * new object is needed to reach the server again.
 */
#include "platform/pulse/pulse_connection.h"

#include <algorithm>
#include <utility>

#include "platform/pulse/pulse_polled_loop.h"

namespace sonavel::platform::pulse {
namespace {

// Relaxed order is enough for a plain count: no other data is published through it.
std::atomic<int> liveConnections{0};

constexpr pa_subscription_mask_t kWatchedEvents = static_cast<pa_subscription_mask_t>(
    PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
    PA_SUBSCRIPTION_MASK_SERVER);

}  // namespace

Connection::Lock::Lock(Connection& connection) : connection_(connection) {
  Pulse().pa_threaded_mainloop_lock(connection_.mainLoop_);
  // Counted after the lock is taken, because the counter itself is guarded by that lock.
  ++connection_.locksTaken_;
}

Connection::Lock::~Lock() {
  Pulse().pa_threaded_mainloop_unlock(connection_.mainLoop_);
}

Connection::Connection(std::shared_ptr<SessionVolumes> sessions) : sessions_(std::move(sessions)) {
  liveConnections.fetch_add(1, std::memory_order_relaxed);
}

// Must not run on the main-loop thread, which may neither take this lock nor stop its own loop. A
// null main loop means Start got no further than loading the library, so no libpulse function is
// called then.
Connection::~Connection() {
  if (mainLoop_ != nullptr) {
    if (context_ != nullptr) {
      Lock lock(*this);
      // Disconnecting moves the context to a terminated state. With the callbacks still set, that
      // would count as a lost server and notify listeners during destruction.
      Pulse().pa_context_set_state_callback(context_, nullptr, nullptr);
      Pulse().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      Pulse().pa_context_disconnect(context_);
      Pulse().pa_context_unref(context_);
      context_ = nullptr;
    }
    // The inner scope has released the lock by now. Stopping joins the thread, which may need the
    // lock to finish, so holding it here could deadlock.
    Pulse().pa_threaded_mainloop_stop(mainLoop_);
    Pulse().pa_threaded_mainloop_free(mainLoop_);
  }
  liveConnections.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<Connection> Connection::Open(std::shared_ptr<SessionVolumes> sessions,
                                             Deadline deadline, std::string* error) {
  std::shared_ptr<Connection> connection(new Connection(std::move(sessions)));
  if (!connection->Start(deadline, error)) {
    return nullptr;
  }
  return connection;
}

// Each failure returns false with whatever was created so far left in the members; Open then drops
// the object and the destructor cleans up.
bool Connection::Start(Deadline deadline, std::string* error) {
  auto fail = [error](std::string reason) {
    if (error != nullptr) {
      *error = std::move(reason);
    }
    return false;
  };
  std::string libraryError;
  if (LoadPulseLibrary(&libraryError) == nullptr) {
    return fail(std::move(libraryError));
  }
  mainLoop_ = Pulse().pa_threaded_mainloop_new();
  if (mainLoop_ == nullptr) {
    return fail("cannot create the PulseAudio main loop");
  }
  Pulse().pa_threaded_mainloop_set_name(mainLoop_, "sonavel_pulse");
  context_ = NewContext(Pulse().pa_threaded_mainloop_get_api(mainLoop_));
  if (context_ == nullptr) {
    return fail("cannot create a PulseAudio context");
  }
  // The callbacks are set before the loop thread starts, so no lock is needed yet and no state
  // change is missed.
  Pulse().pa_context_set_state_callback(context_, &Connection::OnContextState, this);
  Pulse().pa_context_set_subscribe_callback(context_, &Connection::OnSubscription, this);
  // Never spawn a server: the caller asked whether one is there, not for one to be started.
  if (Pulse().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(std::string("cannot connect to the sound server: ") +
                Pulse().pa_strerror(Pulse().pa_context_errno(context_)));
  }
  if (Pulse().pa_threaded_mainloop_start(mainLoop_) < 0) {
    return fail("cannot start the PulseAudio main loop");
  }
  Lock lock(*this);
  const bool ready = WaitUntil(
      lock,
      [this] {
        const pa_context_state_t state = Pulse().pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  // The wait also ends with true when the context has failed, so the state is read again to tell
  // ready, failed and still connecting apart.
  if (!ready || Pulse().pa_context_get_state(context_) != PA_CONTEXT_READY) {
    const pa_context_state_t state = Pulse().pa_context_get_state(context_);
    return fail(PA_CONTEXT_IS_GOOD(state)
                    ? std::string("the sound server did not answer in time")
                    : std::string("cannot connect to the sound server: ") + LastError());
  }
  // Stored before the subscription wait releases the lock. If the server is lost during that wait,
  // MarkLost clears the flag afterwards; storing it later could overwrite that.
  usable_.store(true, std::memory_order_release);
  // Sinks and sources that disappear invalidate the streams on them.
  if (!Await(lock, Pulse().pa_context_subscribe(context_, kWatchedEvents, nullptr, nullptr),
             deadline)) {
    usable_.store(false, std::memory_order_release);
    return fail("the sound server refused the event subscription: " + LastError());
  }
  return true;
}

pa_context* Connection::NewContext(pa_mainloop_api* api) {
  pa_proplist* properties = Pulse().pa_proplist_new();
  Pulse().pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Sonavel");
  Pulse().pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "org.sonavel.Sonavel");
  pa_context* context = Pulse().pa_context_new_with_proplist(api, "Sonavel", properties);
  // The context keeps its own copy of the properties, so the list is freed whether or not a
  // context was made.
  Pulse().pa_proplist_free(properties);
  return context;
}

pa_context* Connection::OpenStreamContext(const Lock& lock, Deadline deadline, PolledLoop* loop) {
  if (lost_) {
    return nullptr;
  }
  pa_context* context =
      NewContext(loop != nullptr ? loop->api() : Pulse().pa_threaded_mainloop_get_api(mainLoop_));
  if (context == nullptr) {
    return nullptr;
  }
  Pulse().pa_context_set_state_callback(context, &Connection::OnStreamContextState, this);
  const auto settled = [context] {
    const pa_context_state_t state = Pulse().pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  };
  // Evaluated left to right: a refused connect skips the wait, and the final check rejects a wait
  // that ended because the context failed.
  const bool ready =
      Pulse().pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
      (loop != nullptr ? loop->RunUntil(lock, settled, deadline)
                       : WaitUntil(lock, settled, deadline)) &&
      Pulse().pa_context_get_state(context) == PA_CONTEXT_READY;
  if (!ready) {
    CloseStreamContext(lock, context);
    return nullptr;
  }
  return context;
}

void Connection::CloseStreamContext(const Lock&, pa_context* context) {
  if (context == nullptr) {
    return;
  }
  // The callback goes first, so the state change caused by disconnecting does not reach this
  // connection.
  Pulse().pa_context_set_state_callback(context, nullptr, nullptr);
  Pulse().pa_context_disconnect(context);
  Pulse().pa_context_unref(context);
}

void Connection::OnStreamContextState(pa_context*, void* self) {
  // A stream context that fails fails its stream, whose own state callback invalidates it.
  static_cast<Connection*>(self)->Wake();
}

void Connection::OnContextState(pa_context* context, void* self) {
  auto* connection = static_cast<Connection*>(self);
  // The states on the way to ready count as good; failed and terminated do not.
  if (!PA_CONTEXT_IS_GOOD(Pulse().pa_context_get_state(context))) {
    connection->MarkLost();
  }
  connection->Wake();
}

// Runs its body once, however many bad states are reported. The plain flag serves code that holds
// the lock, the atomic one serves Usable, which reads without it.
void Connection::MarkLost() {
  if (lost_) {
    return;
  }
  lost_ = true;
  usable_.store(false, std::memory_order_release);
  // A copy: a listener may remove itself while being told.
  const std::vector<ConnectionListener*> listeners = listeners_;
  for (ConnectionListener* listener : listeners) {
    listener->OnServerLost();
  }
}

void Connection::OnSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                                void* self) {
  auto* connection = static_cast<Connection*>(self);
  // The event type packs two fields: a removed sink input is 0x22, which splits into facility 0x02
  // (sink input) and kind 0x20 (remove).
  const auto facility =
      static_cast<pa_subscription_event_type_t>(type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK);
  const auto kind =
      static_cast<pa_subscription_event_type_t>(type & PA_SUBSCRIPTION_EVENT_TYPE_MASK);
  // PipeWire's server adds a playback stream before it has a sink and tells its sink by a
  // change afterwards.
  if ((kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE) &&
      facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    const std::vector<ConnectionListener*> listeners = connection->listeners_;
    for (ConnectionListener* listener : listeners) {
      listener->OnPlaybackStreamAdded(index);
    }
    return;
  }
  if (kind != PA_SUBSCRIPTION_EVENT_REMOVE) {
    return;
  }
  if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE &&
      facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    return;
  }
  const std::vector<ConnectionListener*> listeners = connection->listeners_;
  for (ConnectionListener* listener : listeners) {
    listener->OnDeviceRemoved(facility, index);
  }
}

// The condition is tested before the deadline, so a call with an expired deadline still succeeds
// if the condition already holds. It runs with the main-loop lock held and may run many times.
bool Connection::WaitUntil(const Lock&, const std::function<bool()>& done, Deadline deadline) {
  for (;;) {
    if (done()) {
      return true;
    }
    if (lost_ || Clock::now() >= deadline) {
      return false;
    }
    uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(wakeMutex_);
      seen = wakeups_;
    }
    // Callbacks run with the main-loop lock held and call Wake, so a change after `seen` was read
    // always bumps the counter.
    Pulse().pa_threaded_mainloop_unlock(mainLoop_);
    {
      // This guard must end before the main-loop lock is retaken. Callbacks hold that lock when
      // they take wakeMutex_, so the opposite order here could deadlock.
      std::unique_lock<std::mutex> guard(wakeMutex_);
      wakeCondition_.wait_until(guard, deadline, [&] { return wakeups_ != seen; });
    }
    Pulse().pa_threaded_mainloop_lock(mainLoop_);
    // Others may have used libpulse while the lock was free, so taking it back counts like a new
    // Lock.
    ++locksTaken_;
  }
}

void Connection::OnOperationState(pa_operation*, void* self) {
  static_cast<Connection*>(self)->Wake();
}

// Consumes the caller's reference to the operation on every path. An operation that finished
// before the callback was set is still noticed, as WaitUntil checks its state before sleeping.
bool Connection::Await(const Lock& lock, pa_operation* operation, Deadline deadline) {
  if (operation == nullptr) {
    return false;
  }
  // Whatever callback the operation has (or none), its end wakes the waiter.
  Pulse().pa_operation_set_state_callback(operation, &Connection::OnOperationState, this);
  WaitUntil(
      lock,
      [operation] { return Pulse().pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
      deadline);
  // Read before the cancel below, which would change the state. An operation cancelled because its
  // context failed also gives false.
  const bool done = Pulse().pa_operation_get_state(operation) == PA_OPERATION_DONE;
  Pulse().pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (Pulse().pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    Pulse().pa_operation_cancel(operation);
  }
  Pulse().pa_operation_unref(operation);
  return done;
}

void Connection::Wake() {
  {
    // Incrementing under the mutex keeps a waiter from missing the notification between testing
    // the counter and falling asleep.
    std::lock_guard<std::mutex> guard(wakeMutex_);
    ++wakeups_;
  }
  wakeCondition_.notify_all();
}

void Connection::AddListener(ConnectionListener* listener) {
  listeners_.push_back(listener);
}

void Connection::RemoveListener(ConnectionListener* listener) {
  // Drops every entry for this listener and does nothing if there is none. A notification already
  // walking its own copy of the list is not affected.
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

std::string Connection::LastError() const {
  return Pulse().pa_strerror(Pulse().pa_context_errno(context_));
}

namespace testing {

int LiveConnections() {
  return liveConnections.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace sonavel::platform::pulse
