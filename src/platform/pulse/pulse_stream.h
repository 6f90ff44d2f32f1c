// A server stream behind an initialised audio client: what capture (record) and playback
// streams share. Connecting, starting (uncork), stopping (cork), the client's event, and the
// faults that invalidate the stream: the stream failed or was moved, its device left the server,
// or the connection was lost. An invalidated stream fails every call with
// AUDCLNT_E_DEVICE_INVALIDATED and wakes its client's event so that waiting threads notice.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_STREAM_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_STREAM_H_

#include "platform/pulse/pulse_library.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"
#include "platform/pulse/pulse_event_watchdog.h"
#include "platform/pulse/pulse_polled_loop.h"

namespace sonavel::platform::pulse {

enum class StreamRole { kLoopback, kCapture, kRender };

struct StreamRequest {
  StreamRole role = StreamRole::kLoopback;
  EndpointInfo endpoint;
  pa_sample_spec sampleSpec{};  // the client's format
  uint32_t periodFrames = 0;
  uint32_t bufferFrames = 0;  // what the client asked for (at least a few periods)
  // What a record stream asks the server to send at a time: one period, or the buffer duration
  // a client asked for, so that the server's wake-ups follow the client's latency.
  uint32_t fragmentFrames = 0;
  bool eventDriven = false;
  // Loopback streams of one application's playback stream (sink input): the server monitors
  // that stream alone. PA_INVALID_INDEX: the sink's whole mix.
  uint32_t monitoredInput = PA_INVALID_INDEX;
  // When that stream ends, wait for the next one of the same application (name and process
  // id) on the same sink and monitor it, instead of ending.
  bool followApplication = false;
  std::string application;
  uint32_t processId = 0;
};

class PulseStream : public ConnectionListener {
 public:
  virtual ~PulseStream();
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  HRESULT Start();
  HRESULT Stop();
  HRESULT Reset();
  bool started() const { return started_.load(std::memory_order_acquire); }
  bool invalidated() const { return invalidated_.load(std::memory_order_acquire); }
  // Invalidated because the monitored playback stream ended (not the device or the server).
  bool sessionEnded() const { return sessionEnded_.load(std::memory_order_acquire); }
  // What a call on an invalidated stream fails with. A call may itself find the session's end
  // (its server traffic runs the stream's callbacks), so every call asks, not only the first.
  HRESULT InvalidatedResult() const;

  void SetEvent(HANDLE event) { event_.store(event, std::memory_order_release); }
  bool hasEvent() const { return event_.load(std::memory_order_acquire) != nullptr; }
  bool eventDriven() const { return request_.eventDriven; }

  uint32_t bufferFrames() const { return bufferFrames_; }
  uint32_t frameBytes() const { return frameBytes_; }
  const StreamRequest& request() const { return request_; }
  // The device's own latency plus one period, in 100-ns units.
  REFERENCE_TIME Latency();

  virtual HRESULT Padding(UINT32* frames) = 0;
  // The clock: stream position in frames (frequency: the sample rate) and when it was read.
  virtual HRESULT Position(UINT64* position, UINT64* qpcPosition) = 0;

  // ConnectionListener, on the main-loop thread.
  void OnServerLost() override;
  void OnDeviceRemoved(pa_subscription_event_type_t facility, uint32_t index) override;
  void OnPlaybackStreamAdded(uint32_t index) override;
  void OnSessionVolume(int flow, const std::string& endpoint, const SessionVolume& volume) override;

 protected:
  PulseStream(std::shared_ptr<Connection> connection, StreamRequest request);

  // Creates the stream, lets `connect` connect it (main-loop lock held) and waits until it is
  // ready. S_OK, or AUDCLNT_E_DEVICE_INVALIDATED when the device or the server is gone.
  template <class ConnectFunction>
  HRESULT Open(const char* name, const ConnectFunction& connect);
  // Disconnects; derived classes call it first in their destructors, so that no callback runs
  // once their members are gone.
  void Close();

  // A loopback client that polls (not event driven) runs its stream's loop itself: what the
  // server sent is taken when the client asks for packets, and no thread wakes per fragment.
  bool polled() const { return request_.role == StreamRole::kLoopback && !request_.eventDriven; }
  // Takes what the server has sent (a polled stream; nothing otherwise), without waiting.
  void TakeWhatArrived(Clock::time_point now = Clock::time_point::min());

  void Invalidate();  // main-loop thread, or with the main-loop lock held
  void SignalEvent();
  // Main-loop thread: the server asked for data or sent some (see EventWatchdog).
  void NoteServerActivity() { watchdog_.NoteActivity(); }
  int64_t NowIn100ns() const;
  void ApplySessionVolume(const SessionVolume& volume);  // main-loop lock held

  virtual void OnReady() {}  // main-loop lock held, right after the stream became ready
  virtual void OnReset(const Connection::Lock& lock) = 0;
  // Main-loop lock held: replaces the ended stream with a new one monitoring `input` (streams
  // that follow an application). False when it could not be made.
  virtual bool Reconnect(uint32_t /*input*/) { return false; }
  // Main-loop lock held: drops stream_ (callbacks first).
  void DropStream();
  // Main-loop lock held, on the connection's thread: libpulse was called for a polled stream's
  // context, so its loop has work whatever its descriptors say.
  void TouchPolledLoop() {
    if (polledLoop_ != nullptr) {
      polledLoop_->Touch();
    }
  }
  // Main-loop lock held: the state and move callbacks every stream of this object has.
  void WatchStream(pa_stream* stream);
  // Streams that follow an application: the playback stream's application matches.
  bool SameApplication(const std::string& application, uint32_t processId) const {
    return request_.followApplication && application == request_.application &&
           processId == request_.processId;
  }

  const std::shared_ptr<Connection> connection_;
  const StreamRequest request_;
  const uint32_t frameBytes_;
  pa_channel_map channelMap_{};
  uint32_t bufferFrames_;
  pa_stream* stream_ = nullptr;  // main-loop lock
  // A record stream's own context (Connection::OpenStreamContext); null for playback streams,
  // which use the connection's. A polled stream's context runs on polledLoop_.
  pa_context* streamContext_ = nullptr;  // main-loop lock
  std::unique_ptr<PolledLoop> polledLoop_;

 private:
  static void OnStateChanged(pa_stream* stream, void* self);
  static void OnMoved(pa_stream* stream, void* self);
  HRESULT WaitUntilReady(Deadline deadline);
  // With the lock held: waits as Connection::WaitUntil does, running the stream's own loop
  // when it has one.
  bool WaitFor(const Connection::Lock& lock, const std::function<bool()>& done, Deadline deadline);
  void Pump(const Connection::Lock& lock);  // a polled stream's loop, without waiting

  std::atomic<bool> started_{false};
  std::atomic<bool> invalidated_{false};
  std::atomic<bool> sessionEnded_{false};
  bool deviceGone_ = false;  // main-loop lock: the server or the device went, not the session
  // Streams that follow an application (main-loop lock): the playback stream monitored now,
  // whether its end left the stream waiting for the next one, and the pending lookups of new
  // playback streams.
  uint32_t monitoredInput_ = PA_INVALID_INDEX;
  bool opened_ = false;  // Open succeeded: a failure from now on may be the session's end
  bool waitingForApplication_ = false;
  std::vector<pa_operation*> lookups_;
  void SessionStreamEnded();
  static void OnAddedStreamInfo(pa_context* context, const pa_sink_input_info* info, int eol,
                                void* self);
  std::atomic<HANDLE> event_{nullptr};
  bool listening_ = false;  // main-loop lock
  // Sets a started event-driven microphone or playback stream's event while the server is quiet
  // (main-loop lock).
  EventWatchdog watchdog_;
  static void OnServerQuiet(void* self);
};

template <class ConnectFunction>
HRESULT PulseStream::Open(const char* name, const ConnectFunction& connect) {
  const Deadline deadline = CallDeadline();
  {
    Connection::Lock lock(*connection_);
    if (!connection_->Usable()) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    pa_context* context = connection_->context();
    if (request_.role != StreamRole::kRender) {
      if (polled() && (polledLoop_ = PolledLoop::Create(*connection_)) == nullptr) {
        return E_OUTOFMEMORY;  // libpulse's loop or ours could not be allocated
      }
      streamContext_ = connection_->OpenStreamContext(lock, deadline, polledLoop_.get());
      if (streamContext_ == nullptr) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
      }
      context = streamContext_;
    }
    pa_proplist* properties = Pulse().pa_proplist_new();
    Pulse().pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, name);
    stream_ = Pulse().pa_stream_new_with_proplist(context, name, &request_.sampleSpec, &channelMap_,
                                                  properties);
    Pulse().pa_proplist_free(properties);
    if (stream_ == nullptr) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    WatchStream(stream_);
    connection_->AddListener(this);
    listening_ = true;
    if (connect(stream_) < 0) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
  }
  return WaitUntilReady(deadline);
}

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_STREAM_H_
