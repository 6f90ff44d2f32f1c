/*
 * Carries what the stream roles share: getting ready, start, stop, reset, session volume, latency
 * and teardown. A lost device or server ends in Invalidate, which sets invalidated_ for good and
 * wakes the client; Start, Stop and Reset then only report the loss. A stream that follows an
 * application can lose its server stream and live on, with stream_ null and waitingForApplication_
 * set, until OnAddedStreamInfo finds a match and reconnects. Where polledLoop_ exists, the
 * client's own calls run it; otherwise the connection's loop does the work.
 */
#include "platform/pulse/pulse_stream.h"

#include <algorithm>
#include <utility>

#include "platform/core_audio/application_loopback.h"
#include "platform/kernel/kernel.h"
#include "platform/pulse/pulse_session_volume.h"
#include "platform/pulse/pulse_sink_inputs.h"
#include "platform/pulse/pulse_volume_scale.h"

namespace sonavel::platform::pulse {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000;  // 100-ns units

int64_t CounterFrequency() {
  LARGE_INTEGER frequency{};
  // The fallback keeps the division in NowIn100ns off zero and makes it return the counter
  // unscaled.
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
    return kUnitsPerSecond;
  }
  return frequency.QuadPart;
}

// Gets no object pointer, because the PulseStream may be gone by the time the state changes.
void DisconnectWhenReady(pa_stream* stream, void*) {
  if (Pulse().pa_stream_get_state(stream) == PA_STREAM_READY) {
    Pulse().pa_stream_disconnect(stream);
  }
}

}  // namespace

// The later initialisers read request_, so it has to be initialised before them.
PulseStream::PulseStream(std::shared_ptr<Connection> connection, StreamRequest request)
    : connection_(std::move(connection)),
      request_(std::move(request)),
      frameBytes_(static_cast<uint32_t>(Pulse().pa_frame_size(&request_.sampleSpec))),
      bufferFrames_(request_.bufferFrames),
      monitoredInput_(request_.monitoredInput) {
  const pa_channel_map& endpointMap = request_.endpoint.channelMap;
  // The endpoint's map fits only a stream with as many channels: a stereo request on a 6-channel
  // sink gets the default two-channel layout instead.
  if (Pulse().pa_channel_map_valid(&endpointMap) &&
      endpointMap.channels == request_.sampleSpec.channels) {
    channelMap_ = endpointMap;
  } else {
    Pulse().pa_channel_map_init_auto(&channelMap_, request_.sampleSpec.channels,
                                     PA_CHANNEL_MAP_WAVEEX);
  }
}

PulseStream::~PulseStream() {
  Close();
}

void PulseStream::Close() {
  Connection::Lock lock(*connection_);
  // The watchdog, the lookups and the listener entry all lead back to this object, so they go
  // first. Cancelling a lookup keeps its callback from running; the unref gives up our own
  // reference.
  watchdog_.Disarm();
  for (pa_operation* lookup : lookups_) {
    Pulse().pa_operation_cancel(lookup);
    Pulse().pa_operation_unref(lookup);
  }
  lookups_.clear();
  if (listening_) {
    connection_->RemoveListener(this);
    listening_ = false;
  }
  // Reached on a second Close, when no stream was made, or after DropStream, which leaves the
  // context and the loop in place.
  if (stream_ == nullptr) {
    connection_->CloseStreamContext(lock, streamContext_);
    streamContext_ = nullptr;
    polledLoop_.reset();
    return;
  }
  // libpulse may keep the stream alive past our unref, so no callback carrying this object may
  // stay on it.
  Pulse().pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  Pulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
  Pulse().pa_stream_set_write_callback(stream_, nullptr, nullptr);
  if (Pulse().pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
    // Not disconnectable until the server has created it (a caller that gave up waiting):
    // the context keeps it until then, and it is disconnected as soon as it is ready.
    Pulse().pa_stream_set_state_callback(stream_, &DisconnectWhenReady, nullptr);
  } else {
    Pulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(Pulse().pa_stream_get_state(stream_))) {
      Pulse().pa_stream_disconnect(stream_);
    }
  }
  Pulse().pa_stream_unref(stream_);
  stream_ = nullptr;
  // Ends a stream still being created, too.
  connection_->CloseStreamContext(lock, streamContext_);
  streamContext_ = nullptr;
  polledLoop_.reset();  // after its context, whose events it holds
}

bool PulseStream::WaitFor(const Connection::Lock& lock, const std::function<bool()>& done,
                          Deadline deadline) {
  // A polled stream's events are handled only while somebody runs its loop, so waiting on the
  // connection's loop would not see them.
  return polledLoop_ != nullptr ? polledLoop_->RunUntil(lock, done, deadline)
                                : connection_->WaitUntil(lock, done, deadline);
}

void PulseStream::Pump(const Connection::Lock& lock) {
  if (polledLoop_ != nullptr) {
    polledLoop_->Pump(lock);
  }
}

void PulseStream::TakeWhatArrived(Clock::time_point now) {
  if (polledLoop_ != nullptr) {
    // Locked once, because PolledLoop::NothingToDo allows for exactly one lock since the loop
    // settled; a second one would turn each cheap poll into a full Pump.
    Connection::Lock lock(*connection_);
    polledLoop_->TakeArrivals(lock, now);
  }
}

HRESULT PulseStream::WaitUntilReady(Deadline deadline) {
  Connection::Lock lock(*connection_);
  WaitFor(
      lock,
      [this] {
        const pa_stream_state_t state = Pulse().pa_stream_get_state(stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      deadline);
  // The wait may have ended by the deadline or a failure, so the state is read again instead of
  // using its result.
  if (Pulse().pa_stream_get_state(stream_) != PA_STREAM_READY || invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  // From here on OnStateChanged may take the end of a monitored stream for the end of the
  // application's playback; before this it counts as a failed open.
  opened_ = true;
  OnReady();
  const SessionVolume session =
      connection_->sessions()->Get(request_.endpoint.flow, request_.endpoint.name);
  // At level 1 and unmuted no request is sent, and the stream keeps what the server gave it.
  if (session.mute || session.level != 1.0f) {
    ApplySessionVolume(session);
  }
  return S_OK;
}

void PulseStream::OnStateChanged(pa_stream* stream, void* self) {
  auto* pulseStream = static_cast<PulseStream*>(self);
  if (!PA_STREAM_IS_GOOD(Pulse().pa_stream_get_state(stream))) {
    // The server ends a monitor of a playback stream when that stream ends; a lost device or
    // server has said so first.
    if (pulseStream->monitoredInput_ != PA_INVALID_INDEX && !pulseStream->deviceGone_ &&
        pulseStream->connection_->Usable() && stream == pulseStream->stream_ &&
        pulseStream->opened_) {
      pulseStream->SessionStreamEnded();
    } else {
      pulseStream->Invalidate();
    }
  }
  pulseStream->connection_->Wake();
}

void PulseStream::OnMoved(pa_stream*, void* self) {
  // The client asked for this device; another one would be a different endpoint.
  static_cast<PulseStream*>(self)->Invalidate();
}

void PulseStream::OnServerLost() {
  // Tells a later OnStateChanged that the stream ended with its server, not because the monitored
  // application stopped.
  deviceGone_ = true;
  Invalidate();
}

void PulseStream::OnDeviceRemoved(pa_subscription_event_type_t facility, uint32_t index) {
  const EndpointInfo& endpoint = request_.endpoint;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    if (index == monitoredInput_ && !invalidated()) {
      SessionStreamEnded();
    }
    return;
  }
  bool mine = false;
  // An index means something only together with its facility: sink 3 and source 3 may both exist.
  // A loopback stream depends on two objects, the sink and its monitor source, and the loss of
  // either ends it.
  switch (request_.role) {
    case StreamRole::kLoopback:
      mine = (facility == PA_SUBSCRIPTION_EVENT_SINK && index == endpoint.index) ||
             (facility == PA_SUBSCRIPTION_EVENT_SOURCE && index == endpoint.monitorSourceIndex);
      break;
    case StreamRole::kCapture:
      mine = facility == PA_SUBSCRIPTION_EVENT_SOURCE && index == endpoint.index;
      break;
    case StreamRole::kRender:
      mine = facility == PA_SUBSCRIPTION_EVENT_SINK && index == endpoint.index;
      break;
  }
  if (mine) {
    deviceGone_ = true;
    Invalidate();
  }
}

void PulseStream::SessionStreamEnded() {
  // Cleared first, so that the removal event for the same sink input no longer matches in
  // OnDeviceRemoved.
  monitoredInput_ = PA_INVALID_INDEX;
  if (!request_.followApplication) {
    // Stored before Invalidate wakes the client; the other way round, InvalidatedResult could
    // report a lost device for a session that merely ended.
    sessionEnded_.store(true, std::memory_order_release);
    Invalidate();
    return;
  }
  // Delivers nothing until the application plays again (OnPlaybackStreamAdded).
  waitingForApplication_ = true;
  DropStream();
  connection_->Wake();
}

void PulseStream::OnPlaybackStreamAdded(uint32_t index) {
  if (!waitingForApplication_ || invalidated()) {
    return;
  }
  // Lookups already answered are done with.
  lookups_.erase(
      std::remove_if(lookups_.begin(), lookups_.end(),
                     [](pa_operation* lookup) {
                       if (Pulse().pa_operation_get_state(lookup) == PA_OPERATION_RUNNING) {
                         return false;
                       }
                       Pulse().pa_operation_unref(lookup);
                       return true;
                     }),
      lookups_.end());
  // The event gives only an index, so the stream's sink and application have to be asked for. The
  // operation is kept so that Close can cancel it while it runs.
  pa_operation* lookup = Pulse().pa_context_get_sink_input_info(
      connection_->context(), index, &PulseStream::OnAddedStreamInfo, this);
  if (lookup != nullptr) {
    lookups_.push_back(lookup);
  }
}

void PulseStream::OnAddedStreamInfo(pa_context*, const pa_sink_input_info* info, int eol,
                                    void* self) {
  auto* pulseStream = static_cast<PulseStream*>(self);
  // Several lookups may be under way. If the application opened two streams, the first match
  // clears waitingForApplication_ and the second answer is ignored here.
  if (eol != 0 || info == nullptr || !pulseStream->waitingForApplication_ ||
      pulseStream->invalidated()) {
    return;
  }
  SinkInputInfo input;
  ReadSinkInput(*info, &input);
  if (input.sink != pulseStream->request_.endpoint.index ||
      !pulseStream->SameApplication(input.application, input.processId)) {
    return;
  }
  if (!pulseStream->Reconnect(input.index)) {
    pulseStream->Invalidate();
    return;
  }
  pulseStream->monitoredInput_ = input.index;
  pulseStream->waitingForApplication_ = false;
}

void PulseStream::DropStream() {
  TouchPolledLoop();
  if (stream_ == nullptr) {
    return;
  }
  // Cleared before the disconnect, whose own state change would otherwise reach OnStateChanged as
  // another loss. Unlike Close, this keeps the listener entry, the context and the lookups, which
  // waiting for the next stream needs.
  Pulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
  Pulse().pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  Pulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
  Pulse().pa_stream_set_write_callback(stream_, nullptr, nullptr);
  if (Pulse().pa_stream_get_state(stream_) == PA_STREAM_READY) {
    Pulse().pa_stream_disconnect(stream_);
  }
  Pulse().pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseStream::WatchStream(pa_stream* stream) {
  Pulse().pa_stream_set_state_callback(stream, &PulseStream::OnStateChanged, this);
  Pulse().pa_stream_set_moved_callback(stream, &PulseStream::OnMoved, this);
}

void PulseStream::OnSessionVolume(int flow, const std::string& endpoint,
                                  const SessionVolume& volume) {
  // A loopback client records what the endpoint plays; the session's level is not applied to it.
  if (request_.role == StreamRole::kLoopback || flow != request_.endpoint.flow ||
      endpoint != request_.endpoint.name) {
    return;
  }
  ApplySessionVolume(volume);
}

void PulseStream::ApplySessionVolume(const SessionVolume& volume) {
  // Only a ready stream has an index to address. A level skipped here is not lost, as
  // WaitUntilReady fetches it from the session store.
  if (stream_ == nullptr || Pulse().pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return;
  }
  const uint32_t index = Pulse().pa_stream_get_index(stream_);
  pa_cvolume levels;
  Pulse().pa_cvolume_set(&levels, request_.sampleSpec.channels, VolumeFromLevel(volume.level));
  pa_context* context = connection_->context();
  pa_operation* setLevel;
  pa_operation* setMute;
  // The server knows a playback stream as a sink input and a recording stream as a source output,
  // each with calls of its own.
  if (request_.role == StreamRole::kRender) {
    setLevel = Pulse().pa_context_set_sink_input_volume(context, index, &levels, nullptr, nullptr);
    setMute = Pulse().pa_context_set_sink_input_mute(context, index, volume.mute, nullptr, nullptr);
  } else {
    setLevel =
        Pulse().pa_context_set_source_output_volume(context, index, &levels, nullptr, nullptr);
    setMute =
        Pulse().pa_context_set_source_output_mute(context, index, volume.mute, nullptr, nullptr);
  }
  // Dropping the reference does not cancel the request; its outcome is not waited for.
  for (pa_operation* operation : {setLevel, setMute}) {
    if (operation != nullptr) {
      Pulse().pa_operation_unref(operation);
    }
  }
}

HRESULT PulseStream::Start() {
  Connection::Lock lock(*connection_);
  if (invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (started()) {
    return AUDCLNT_E_NOT_STOPPED;
  }
  // Checked before uncorking, since an event-driven client without an event could never be woken.
  if (request_.eventDriven && !hasEvent()) {
    return AUDCLNT_E_EVENTHANDLE_NOT_SET;
  }
  if (stream_ == nullptr) {  // waiting for the application: its next stream starts uncorked
    started_.store(true, std::memory_order_release);
    return S_OK;
  }
  // Not waited for: the server applies it in order with everything that follows.
  pa_operation* operation = Pulse().pa_stream_cork(stream_, 0, nullptr, nullptr);
  if (operation == nullptr) {
    Invalidate();
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  Pulse().pa_operation_unref(operation);
  Pump(lock);  // a polled stream's request leaves now, not at the client's first poll
  // Loopback clients are not woken while the device plays nothing, as on the platform.
  if (request_.eventDriven && request_.role != StreamRole::kLoopback) {
    watchdog_.Arm(*connection_, &PulseStream::OnServerQuiet, this);
  }
  started_.store(true, std::memory_order_release);
  return S_OK;
}

// Armed by Start, disarmed by Stop and Close. It sets the same event as a server request, so the
// client still comes round when none arrives.
void PulseStream::OnServerQuiet(void* self) {
  static_cast<PulseStream*>(self)->SignalEvent();
}

HRESULT PulseStream::Stop() {
  Connection::Lock lock(*connection_);
  if (invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (!started()) {
    // Stopping twice is no error, but the caller can tell that nothing changed.
    return S_FALSE;
  }
  watchdog_.Disarm();
  if (stream_ == nullptr) {
    started_.store(false, std::memory_order_release);
    return S_OK;
  }
  pa_operation* operation = Pulse().pa_stream_cork(stream_, 1, nullptr, nullptr);
  if (operation == nullptr) {
    Invalidate();
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  Pulse().pa_operation_unref(operation);
  Pump(lock);
  started_.store(false, std::memory_order_release);
  return S_OK;
}

HRESULT PulseStream::Reset() {
  Connection::Lock lock(*connection_);
  if (invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (started()) {
    return AUDCLNT_E_NOT_STOPPED;
  }
  OnReset(lock);
  Pump(lock);
  // OnReset may itself find the stream lost, so the flag is read again.
  return invalidated() ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
}

REFERENCE_TIME PulseStream::Latency() {
  // In 100-ns units, multiplied first: 480 frames at 48000 Hz are 100000, or 10 ms. A device
  // latency of 5000 us adds 50000, for 15 ms in all. Without a stream or timing data the period
  // alone is returned.
  const REFERENCE_TIME period = static_cast<REFERENCE_TIME>(request_.periodFrames) *
                                kUnitsPerSecond / request_.sampleSpec.rate;
  Connection::Lock lock(*connection_);
  const pa_timing_info* timing =
      stream_ != nullptr ? Pulse().pa_stream_get_timing_info(stream_) : nullptr;
  if (timing == nullptr) {
    return period;
  }
  const pa_usec_t device =
      request_.role == StreamRole::kRender ? timing->sink_usec : timing->source_usec;
  return period + static_cast<REFERENCE_TIME>(device) * 10;
}

HRESULT PulseStream::InvalidatedResult() const {
  return sessionEnded() ? SONAVEL_E_SESSION_ENDED : AUDCLNT_E_DEVICE_INVALIDATED;
}

void PulseStream::Invalidate() {
  // The exchange lets only the first caller signal, however many callbacks report the same loss.
  if (!invalidated_.exchange(true, std::memory_order_acq_rel)) {
    // Wake the client's thread so that it sees the failure now, not at its next timeout.
    SignalEvent();
  }
}

void PulseStream::SignalEvent() {
  HANDLE event = event_.load(std::memory_order_acquire);
  if (event != nullptr) {
    platform::SetEvent(event);
  }
}

int64_t PulseStream::NowIn100ns() const {
  static const int64_t frequency = CounterFrequency();
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  if (frequency == kUnitsPerSecond) {
    return counter.QuadPart;
  }
  // In 64-bit integers the product would overflow once the counter passes about 9.2e11, which a 1
  // GHz counter reaches after some 15 minutes.
  return static_cast<int64_t>(static_cast<long double>(counter.QuadPart) * kUnitsPerSecond /
                              frequency);
}

}  // namespace sonavel::platform::pulse
