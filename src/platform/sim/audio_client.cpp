/*
 * Implements an audio client on a simulated endpoint. A client records the endpoint's generation
 * when it is made, gains one stream through Initialize, and then starts, stops and queries that
 * stream. The endpoint's list holds a plain pointer to the stream while the client owns it. Stream
 * state and the open and started counts are guarded by the core's mutex, which is released before
 * the core is told to update its thread. Calls consult the fault injector before they do their
 * work.
 */
#include "platform/sim/audio_client.h"

#include <algorithm>

#include "platform/sim/capture_stream.h"
#include "platform/sim/engine_core.h"
#include "platform/sim/format.h"
#include "platform/sim/objects.h"
#include "platform/sim/render_stream.h"

namespace sonavel::platform::sim {
namespace {

constexpr REFERENCE_TIME kMaximumBufferDuration = 20000000;  // 2 s
constexpr uint64_t kUnitsPerSecond = 10000000;
// Initialize refuses flags outside this set. Of those in it, AUDCLNT_STREAMFLAGS_NOPERSIST is
// accepted but changes nothing here.
constexpr DWORD kKnownStreamFlags = AUDCLNT_STREAMFLAGS_LOOPBACK |
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                    AUDCLNT_STREAMFLAGS_NOPERSIST;

using Lock = std::lock_guard<std::mutex>;

EngineCore& Core() {
  return EngineCore::Instance();
}

// Counts the client and reads the generation under one lock. The count covers clients from
// construction on, whether or not they are ever initialised.
uint64_t OpenOn(Endpoint& endpoint) {
  Lock lock(Core().mutex);
  ++Core().openStreams;
  return endpoint.generation;
}

}  // namespace

// The generation is read through the member, because the parameter has already been moved from;
// endpoint_ must therefore stay declared before generation_.
SimAudioClient::SimAudioClient(std::shared_ptr<Endpoint> endpoint)
    : endpoint_(std::move(endpoint)), generation_(OpenOn(*endpoint_)) {}

// The endpoint's plain pointer has to go, under the lock, before the stream is destroyed, or the
// list would be left dangling. A client released while running also gives back its started count,
// so that UpdateThread sees the right number.
SimAudioClient::~SimAudioClient() {
  {
    Lock lock(Core().mutex);
    --Core().openStreams;
    if (stream_) {
      auto& streams = endpoint_->streams;
      streams.erase(std::remove(streams.begin(), streams.end(), stream_.get()), streams.end());
      if (stream_->started) {
        --Core().startedStreams;
      }
    }
  }
  stream_.reset();
  Core().UpdateThread();
}

// Judges the endpoint against the generation recorded at construction. Callers hold the core's
// mutex.
HRESULT SimAudioClient::Validity() const {
  return ClientValid(*endpoint_, generation_) ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
}

// Call with the core's mutex held. Invalidation is reported ahead of missing initialisation, and
// on success *failure is S_OK, so callers can return it as their own result.
Stream* SimAudioClient::UsableStream(HRESULT* failure) const {
  if (FAILED(*failure = Validity())) {
    return nullptr;
  }
  if (!stream_) {
    *failure = AUDCLNT_E_NOT_INITIALIZED;
    return nullptr;
  }
  return stream_.get();
}

HRESULT SimAudioClient::Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                   REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                   const WAVEFORMATEX* format, const GUID* /*audioSessionGuid*/) {
  // The test is for nonzero, not FAILED, so an injected success code such as S_FALSE also ends the
  // call here.
  if (HRESULT hr = InjectedFault("IAudioClient::Initialize", endpoint_.get()); hr) {
    return hr;
  }
  if (format == nullptr) {
    return E_POINTER;
  }
  return Guarded([&]() -> HRESULT {
    Lock lock(Core().mutex);
    if (HRESULT hr = Validity(); FAILED(hr)) {
      return hr;
    }
    // stream_ is set only at the very end, so a failed Initialize can be tried again, while a
    // successful one is final.
    if (stream_) {
      return AUDCLNT_E_ALREADY_INITIALIZED;
    }
    if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
      return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    }
    // A buffer duration of 0 is valid and yields the default size. The periodicity must be 0 in
    // shared mode.
    if (shareMode != AUDCLNT_SHAREMODE_SHARED || (streamFlags & ~kKnownStreamFlags) != 0 ||
        bufferDuration < 0 || periodicity != 0) {
      return E_INVALIDARG;
    }
    // The limit applies to what the client asked for, before the defaults below can raise it.
    if (bufferDuration > kMaximumBufferDuration) {
      return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    const EndpointConfig& config = endpoint_->config;
    const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    // Loopback records what an endpoint plays, so it needs a render endpoint even though the
    // stream itself is read like a capture stream.
    if (loopback && config.flow != eRender) {
      return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    }
    const std::optional<StreamFormat> parsed = ParseFormat(*format);
    if (!parsed || !IsExactlySupported(config, *parsed)) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    const StreamKind kind = loopback                 ? StreamKind::kLoopback
                            : config.flow == eRender ? StreamKind::kRender
                                                     : StreamKind::kCapture;
    // A stream gets at least the engine's default buffer, and never less than two periods.
    const REFERENCE_TIME duration = std::max(
        {bufferDuration,
         kind == StreamKind::kRender ? config.renderBufferDuration : config.captureBufferDuration,
         2 * config.devicePeriod});
    // Rounds up so that the buffer never holds less than the duration: 30000 units (3 ms) at 44100
    // Hz is 132.3 frames and becomes 133.
    const auto frames = static_cast<uint32_t>(
        (static_cast<uint64_t>(duration) * parsed->sampleRate + kUnitsPerSecond - 1) /
        kUnitsPerSecond);
    const bool eventDriven = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    const uint32_t mixRate = config.mixFormat.sampleRate;
    std::unique_ptr<Stream> stream;
    if (kind == StreamKind::kRender) {
      auto render =
          std::make_unique<RenderStream>(*parsed, frames, eventDriven, mixRate,
                                         endpoint_->MixChannels(), endpoint_->maxPeriodFrames);
      if (!render->ok()) {
        return E_FAIL;
      }
      stream = std::move(render);
    } else {
      auto capture = std::make_unique<CaptureStream>(kind, *parsed, frames, eventDriven, mixRate,
                                                     endpoint_->MixChannels(), config.devicePeriod,
                                                     endpoint_->maxPeriodFrames);
      if (!capture->ok()) {
        return E_FAIL;
      }
      stream = std::move(capture);
    }
    // Registering comes first: if push_back throws, the local pointer frees the stream and the
    // client stays uninitialised. Moving the unique_ptr afterwards does not change the address in
    // the list.
    endpoint_->streams.push_back(stream.get());
    stream_ = std::move(stream);
    return S_OK;
  });
}

HRESULT SimAudioClient::GetBufferSize(UINT32* bufferFrames) {
  if (HRESULT hr = InjectedFault("IAudioClient::GetBufferSize", endpoint_.get()); hr) {
    return hr;
  }
  if (bufferFrames == nullptr) {
    return E_POINTER;
  }
  Lock lock(Core().mutex);
  HRESULT hr = S_OK;
  if (const Stream* stream = UsableStream(&hr)) {
    *bufferFrames = stream->bufferFrames();
  }
  return hr;
}

HRESULT SimAudioClient::GetStreamLatency(REFERENCE_TIME* latency) {
  if (HRESULT hr = InjectedFault("IAudioClient::GetStreamLatency", endpoint_.get()); hr) {
    return hr;
  }
  if (latency == nullptr) {
    return E_POINTER;
  }
  Lock lock(Core().mutex);
  HRESULT hr = S_OK;
  // The stream only proves that the client is initialised; the latency reported is one device
  // period of the endpoint.
  if (UsableStream(&hr) != nullptr) {
    *latency = endpoint_->config.devicePeriod;
  }
  return hr;
}

HRESULT SimAudioClient::GetCurrentPadding(UINT32* paddingFrames) {
  if (HRESULT hr = InjectedFault("IAudioClient::GetCurrentPadding", endpoint_.get()); hr) {
    return hr;
  }
  if (paddingFrames == nullptr) {
    return E_POINTER;
  }
  Lock lock(Core().mutex);
  HRESULT hr = S_OK;
  if (const Stream* stream = UsableStream(&hr)) {
    *paddingFrames = stream->Padding();
  }
  return hr;
}

HRESULT SimAudioClient::IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                          WAVEFORMATEX** closestMatch) {
  // Cleared before any check, so the caller never finds a stale pointer after a failure.
  if (closestMatch != nullptr) {
    *closestMatch = nullptr;
  }
  if (HRESULT hr = InjectedFault("IAudioClient::IsFormatSupported", endpoint_.get()); hr) {
    return hr;
  }
  if (format == nullptr) {
    return E_POINTER;
  }
  if (shareMode != AUDCLNT_SHAREMODE_SHARED && shareMode != AUDCLNT_SHAREMODE_EXCLUSIVE) {
    return E_INVALIDARG;
  }
  {
    // Only validity is needed, not a stream, so formats can be queried before Initialize.
    // GetMixFormat and GetDevicePeriod work the same way.
    Lock lock(Core().mutex);
    if (HRESULT hr = Validity(); FAILED(hr)) {
      return hr;
    }
  }
  const std::optional<StreamFormat> parsed = ParseFormat(*format);
  // The engine offers no exclusive mode.
  if (!parsed || shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }
  const EndpointConfig& config = endpoint_->config;
  if (IsExactlySupported(config, *parsed)) {
    return S_OK;
  }
  // The output is required only once there is an alternative to suggest; an exact match succeeds
  // without it. S_FALSE tells the caller that it received a record.
  if (closestMatch == nullptr) {
    return E_POINTER;
  }
  *closestMatch = NewFormatRecord(ClosestSupported(config, *parsed));
  return *closestMatch != nullptr ? S_FALSE : E_OUTOFMEMORY;
}

HRESULT SimAudioClient::GetMixFormat(WAVEFORMATEX** deviceFormat) {
  if (HRESULT hr = InjectedFault("IAudioClient::GetMixFormat", endpoint_.get()); hr) {
    return hr;
  }
  if (deviceFormat == nullptr) {
    return E_POINTER;
  }
  *deviceFormat = nullptr;
  {
    Lock lock(Core().mutex);
    if (HRESULT hr = Validity(); FAILED(hr)) {
      return hr;
    }
  }
  *deviceFormat = NewFormatRecord(MixStreamFormat(endpoint_->config.mixFormat));
  return *deviceFormat != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT SimAudioClient::GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                        REFERENCE_TIME* minimumPeriod) {
  if (HRESULT hr = InjectedFault("IAudioClient::GetDevicePeriod", endpoint_.get()); hr) {
    return hr;
  }
  // Either output may be left out, but not both.
  if (defaultPeriod == nullptr && minimumPeriod == nullptr) {
    return E_POINTER;
  }
  Lock lock(Core().mutex);
  if (HRESULT hr = Validity(); FAILED(hr)) {
    return hr;
  }
  if (defaultPeriod != nullptr) {
    *defaultPeriod = endpoint_->config.devicePeriod;
  }
  // Taking the smaller value keeps the minimum from exceeding the default on an endpoint with a
  // very short period.
  if (minimumPeriod != nullptr) {
    *minimumPeriod = std::min(kMinimumDevicePeriod, endpoint_->config.devicePeriod);
  }
  return S_OK;
}

// Marks the stream started and counts it under the lock, then lets the core update its thread with
// the lock released. If that fails, the marking is undone.
HRESULT SimAudioClient::Start() {
  if (HRESULT hr = InjectedFault("IAudioClient::Start", endpoint_.get()); hr) {
    return hr;
  }
  {
    Lock lock(Core().mutex);
    HRESULT hr = S_OK;
    Stream* stream = UsableStream(&hr);
    if (stream == nullptr) {
      return hr;
    }
    if (stream->started) {
      return AUDCLNT_E_NOT_STOPPED;
    }
    // An event-driven stream without an event would have no way to wake its client.
    if (stream->eventDriven() && stream->event == nullptr) {
      return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    }
    stream->started = true;
    ++Core().startedStreams;
  }
  if (Core().UpdateThread()) {
    return S_OK;
  }
  Lock lock(Core().mutex);
  // The lock was released in between, so a concurrent Stop may already have cleared the flag and
  // lowered the count; checking again avoids lowering it twice.
  if (stream_->started) {
    stream_->started = false;
    --Core().startedStreams;
  }
  return E_OUTOFMEMORY;
}

HRESULT SimAudioClient::Stop() {
  if (HRESULT hr = InjectedFault("IAudioClient::Stop", endpoint_.get()); hr) {
    return hr;
  }
  {
    Lock lock(Core().mutex);
    HRESULT hr = S_OK;
    Stream* stream = UsableStream(&hr);
    if (stream == nullptr) {
      return hr;
    }
    // Stopping an idle stream changes no count, so the thread update is skipped and S_FALSE
    // reports that nothing was done.
    if (!stream->started) {
      return S_FALSE;
    }
    stream->started = false;
    --Core().startedStreams;
  }
  Core().UpdateThread();
  return S_OK;
}

HRESULT SimAudioClient::Reset() {
  if (HRESULT hr = InjectedFault("IAudioClient::Reset", endpoint_.get()); hr) {
    return hr;
  }
  Lock lock(Core().mutex);
  HRESULT hr = S_OK;
  Stream* stream = UsableStream(&hr);
  if (stream == nullptr) {
    return hr;
  }
  // A running stream must be stopped before it can be reset.
  if (stream->started) {
    return AUDCLNT_E_NOT_STOPPED;
  }
  return stream->Reset();
}

HRESULT SimAudioClient::SetEventHandle(HANDLE eventHandle) {
  if (HRESULT hr = InjectedFault("IAudioClient::SetEventHandle", endpoint_.get()); hr) {
    return hr;
  }
  Lock lock(Core().mutex);
  HRESULT hr = S_OK;
  Stream* stream = UsableStream(&hr);
  if (stream == nullptr) {
    return hr;
  }
  // The mode was fixed by the flags given to Initialize, so a polling stream cannot be switched to
  // events here. A null handle is refused too, which means an event can be replaced but not
  // removed.
  if (!stream->eventDriven()) {
    return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  }
  if (eventHandle == nullptr) {
    return E_INVALIDARG;
  }
  stream->event = eventHandle;
  return S_OK;
}

HRESULT SimAudioClient::GetService(InterfaceId iid, void** out) {
  if (HRESULT hr = InjectedFault("IAudioClient::GetService", endpoint_.get(), InterfaceName(iid));
      hr) {
    return hr;
  }
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  // The kind is copied out under the lock so that the service objects can be created after it is
  // released. It cannot go stale, since an initialised client keeps its stream until destruction.
  StreamKind kind;
  {
    Lock lock(Core().mutex);
    HRESULT hr = S_OK;
    const Stream* stream = UsableStream(&hr);
    if (stream == nullptr) {
      return hr;
    }
    kind = stream->kind();
  }
  switch (iid) {
    case InterfaceId::kAudioCaptureClient:
      // Everything but a render stream is read through the capture client, loopback included.
      if (kind == StreamKind::kRender) {
        return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      }
      *out = NewCaptureClient(this);
      break;
    case InterfaceId::kAudioRenderClient:
      if (kind != StreamKind::kRender) {
        return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      }
      *out = NewRenderClient(this);
      break;
    case InterfaceId::kAudioClock:
      *out = NewAudioClock(this);
      break;
    default:
      return E_NOINTERFACE;
  }
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Returns null when memory for the client cannot be allocated, so the caller has to check.
IAudioClient* NewAudioClient(std::shared_ptr<Endpoint> endpoint) {
  return new (std::nothrow) SimAudioClient(std::move(endpoint));
}

}  // namespace sonavel::platform::sim
