/*
 * Implements a shared-mode audio client as a state machine in front of one backend stream.
 * Initialize checks the request, opens the stream and records its kind, format and event mode;
 * from then on the transport calls go through OnStream, which takes the lock and finds a usable
 * stream before acting. GetService makes capture, render and clock objects whose work lands back
 * in the Capture, Render and Clock methods here. Those methods share one mutex and one held-buffer
 * flag, so each get must be matched by a release before the next get or a Reset.
 */
#include "platform/core_audio/audio_client.h"

#include <utility>

#include "platform/core_audio/objects.h"

namespace sonavel {
namespace platform {
namespace {

// Counted in 100-ns units, so 20000000 is still accepted by Initialize and 20000001 is refused.
constexpr REFERENCE_TIME kMaximumBufferDuration = 20000000;  // 2 s
// Initialize refuses a bit outside this mask. NOPERSIST and SRC_DEFAULT_QUALITY are accepted but
// change nothing in the request sent to the backend.
constexpr DWORD kKnownStreamFlags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
    AUDCLNT_STREAMFLAGS_NOPERSIST | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
    AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;

// The stream formats a converting endpoint takes besides its own: 16-bit PCM, one or two
// channels, any rate.
bool Convertible(const AudioFormat& format) {
  // The rate is deliberately not tested: 44100 Hz stereo PCM16 passes, while six channels or float
  // samples do not.
  return format.IsPcm16() && format.channels <= 2;
}

}  // namespace

AudioClientObject::AudioClientObject(std::shared_ptr<AudioBackend> backend,
                                     std::shared_ptr<BackendEndpoint> endpoint)
    : backend_(std::move(backend)), endpoint_(std::move(endpoint)) {}

// Members are destroyed in reverse order of declaration, so the stream goes before this object's
// references to the endpoint and the backend. Keep stream_ declared after them.
AudioClientObject::~AudioClientObject() = default;

HRESULT AudioClientObject::Validity() {
  return stream_ ? stream_->Validity() : endpoint_->Validity();
}

BackendStream* AudioClientObject::UsableStream(HRESULT* failure) {
  if (!stream_) {
    // An endpoint that went away says so before "not initialised".
    *failure = endpoint_->Validity();
    // The endpoint is fine, so the only thing wrong is that Initialize has not succeeded yet.
    if (SUCCEEDED(*failure)) {
      *failure = AUDCLNT_E_NOT_INITIALIZED;
    }
    return nullptr;
  }
  *failure = stream_->Validity();
  return SUCCEEDED(*failure) ? stream_.get() : nullptr;
}

// The action runs with mutex_ held, and the mutex is not recursive: an action must not call
// another method that takes the lock. The caller works out pointersGiven beforehand, so the action
// may write through its output pointers without testing them.
template <class Action>
HRESULT AudioClientObject::OnStream(const char* operation, bool pointersGiven, Action action) {
  // Tests for nonzero, not for failure, so an injected success code such as S_FALSE also ends the
  // call. It comes before the pointer check, so an injected result wins over E_POINTER.
  if (HRESULT hr = Fault(operation); hr) {
    return hr;
  }
  if (!pointersGiven) {
    return E_POINTER;
  }
  return Guarded([&]() -> HRESULT {
    Lock lock(mutex_);
    HRESULT hr = S_OK;
    BackendStream* stream = UsableStream(&hr);
    return stream != nullptr ? action(stream) : hr;
  });
}

// Succeeds at most once per object. The members are written only after OpenStream succeeds, so a
// failed attempt leaves the client uninitialised and the caller can try again with other
// arguments.
HRESULT AudioClientObject::Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                      REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                      const WAVEFORMATEX* format, LPCGUID /*audioSessionGuid*/) {
  if (HRESULT hr = Fault("IAudioClient::Initialize"); hr) {
    return hr;
  }
  if (format == nullptr) {
    return E_POINTER;
  }
  return Guarded([&]() -> HRESULT {
    Lock lock(mutex_);
    // Comes before the already-initialised test, so a client whose stream was invalidated reports
    // that loss instead.
    if (HRESULT hr = Validity(); FAILED(hr)) {
      return hr;
    }
    if (stream_) {
      return AUDCLNT_E_ALREADY_INITIALIZED;
    }
    // Exclusive mode has its own result code, so it must be sorted out before the general argument
    // test below, which would turn it into E_INVALIDARG.
    if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
      return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    }
    if (shareMode != AUDCLNT_SHAREMODE_SHARED || (streamFlags & ~kKnownStreamFlags) != 0 ||
        bufferDuration < 0 || periodicity != 0) {
      return E_INVALIDARG;
    }
    if (bufferDuration > kMaximumBufferDuration) {
      return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    // Loopback records what a render endpoint plays, so a capture endpoint cannot serve it.
    if (loopback && endpoint_->Flow() != eRender) {
      return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    }
    const std::optional<AudioFormat> parsed = ParseWaveFormat(*format);
    if (!parsed) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    StreamRequest request;
    // The loopback flag decides first, because a loopback stream sits on a render endpoint and the
    // flow alone would make it a render stream.
    request.kind = loopback                       ? StreamKind::kLoopback
                   : endpoint_->Flow() == eRender ? StreamKind::kRender
                                                  : StreamKind::kCapture;
    request.format = *parsed;
    request.bufferDuration = bufferDuration;
    request.eventDriven = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    AudioFormat closest;
    const HRESULT answer = endpoint_->CheckFormat(*parsed, &closest);
    if (FAILED(answer)) {
      return answer;
    }
    // S_FALSE means the endpoint would deliver only a different format. For example, 44100 Hz
    // stereo PCM16 on an endpoint that delivers only 48000 Hz opens if the caller set
    // AUTOCONVERTPCM and the endpoint converts; otherwise it is refused. The closest format is not
    // reported from here; IsFormatSupported does that.
    if (answer != S_OK) {
      // Another format only when the caller asks the engine to convert and it can.
      request.convert = (streamFlags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0 &&
                        Convertible(*parsed) && endpoint_->Converts();
      if (!request.convert) {
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
      }
    }
    // Opened into a local so that stream_, which marks the client as initialised, stays null on
    // failure.
    std::unique_ptr<BackendStream> stream;
    if (HRESULT hr = endpoint_->OpenStream(request, &stream); FAILED(hr)) {
      return hr;
    }
    stream_ = std::move(stream);
    kind_ = request.kind;
    format_ = request.format;
    eventDriven_ = request.eventDriven;
    return S_OK;
  });
}

HRESULT AudioClientObject::GetBufferSize(UINT32* bufferFrames) {
  return OnStream("IAudioClient::GetBufferSize", bufferFrames != nullptr,
                  [&](BackendStream* stream) -> HRESULT {
                    *bufferFrames = stream->BufferFrames();
                    return S_OK;
                  });
}

HRESULT AudioClientObject::GetStreamLatency(REFERENCE_TIME* latency) {
  return OnStream("IAudioClient::GetStreamLatency", latency != nullptr,
                  [&](BackendStream* stream) -> HRESULT {
                    *latency = stream->Latency();
                    return S_OK;
                  });
}

HRESULT AudioClientObject::GetCurrentPadding(UINT32* paddingFrames) {
  return OnStream("IAudioClient::GetCurrentPadding", paddingFrames != nullptr,
                  [&](BackendStream* stream) -> HRESULT { return stream->Padding(paddingFrames); });
}

HRESULT AudioClientObject::IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                             const WAVEFORMATEX* format,
                                             WAVEFORMATEX** closestMatch) {
  // Cleared before any check, so the caller finds null on every path that offers no suggestion.
  if (closestMatch != nullptr) {
    *closestMatch = nullptr;
  }
  if (HRESULT hr = Fault("IAudioClient::IsFormatSupported"); hr) {
    return hr;
  }
  if (format == nullptr) {
    return E_POINTER;
  }
  if (shareMode != AUDCLNT_SHAREMODE_SHARED && shareMode != AUDCLNT_SHAREMODE_EXCLUSIVE) {
    return E_INVALIDARG;
  }
  // The lock covers only the validity check. The format questions go to endpoint_, whose pointer
  // never changes after construction, and need none of the client's state.
  return Guarded([&]() -> HRESULT {
    {
      Lock lock(mutex_);
      if (HRESULT hr = Validity(); FAILED(hr)) {
        return hr;
      }
    }
    const std::optional<AudioFormat> parsed = ParseWaveFormat(*format);
    // No exclusive mode here: the engine mixes every stream.
    if (!parsed || shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    AudioFormat closest;
    const HRESULT answer = endpoint_->CheckFormat(*parsed, &closest);
    // S_OK and failures pass straight through; only S_FALSE comes with a suggestion to hand out.
    if (answer != S_FALSE) {
      return answer;
    }
    if (closestMatch == nullptr) {
      return E_POINTER;  // shared mode always offers a suggestion
    }
    *closestMatch = NewWaveFormat(closest);
    return *closestMatch != nullptr ? S_FALSE : E_OUTOFMEMORY;
  });
}

HRESULT AudioClientObject::GetMixFormat(WAVEFORMATEX** deviceFormat) {
  if (HRESULT hr = Fault("IAudioClient::GetMixFormat"); hr) {
    return hr;
  }
  if (deviceFormat == nullptr) {
    return E_POINTER;
  }
  *deviceFormat = nullptr;
  return Guarded([&]() -> HRESULT {
    {
      Lock lock(mutex_);
      if (HRESULT hr = Validity(); FAILED(hr)) {
        return hr;
      }
    }
    AudioFormat mix;
    if (HRESULT hr = endpoint_->MixFormat(&mix); FAILED(hr)) {
      return hr;
    }
    *deviceFormat = NewWaveFormat(mix);
    return *deviceFormat != nullptr ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT AudioClientObject::GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                           REFERENCE_TIME* minimumPeriod) {
  if (HRESULT hr = Fault("IAudioClient::GetDevicePeriod"); hr) {
    return hr;
  }
  // Either pointer may be null, but not both. The locals below let the endpoint fill in both
  // values whichever one the caller wants.
  if (defaultPeriod == nullptr && minimumPeriod == nullptr) {
    return E_POINTER;
  }
  Lock lock(mutex_);
  if (HRESULT hr = Validity(); FAILED(hr)) {
    return hr;
  }
  REFERENCE_TIME period = 0;
  REFERENCE_TIME minimum = 0;
  endpoint_->DevicePeriod(&period, &minimum);
  if (defaultPeriod != nullptr) {
    *defaultPeriod = period;
  }
  if (minimumPeriod != nullptr) {
    *minimumPeriod = minimum;
  }
  return S_OK;
}

HRESULT AudioClientObject::Start() {
  return OnStream("IAudioClient::Start", true, [&](BackendStream* stream) -> HRESULT {
    if (started_) {
      return AUDCLNT_E_NOT_STOPPED;
    }
    // An event-driven stream needs Initialize, then SetEventHandle, then Start, in that order;
    // without a handle there would be nothing to signal.
    if (eventDriven_ && event_ == nullptr) {
      return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    }
    const HRESULT hr = stream->Start();
    // A failed start leaves the client stopped, so Start can be called again.
    started_ = SUCCEEDED(hr);
    return hr;
  });
}

HRESULT AudioClientObject::Stop() {
  return OnStream("IAudioClient::Stop", true, [&](BackendStream* stream) -> HRESULT {
    // Stopping a stopped client is harmless and answers S_FALSE, a success code, without reaching
    // the backend, which expects Stop only on a started stream.
    if (!started_) {
      return S_FALSE;
    }
    const HRESULT hr = stream->Stop();
    // If the backend fails to stop, the client still counts as started, so Reset stays refused and
    // Stop can be retried.
    if (SUCCEEDED(hr)) {
      started_ = false;
    }
    return hr;
  });
}

// The two tests keep the backend's precondition for Reset: stopped, and no buffer handed out.
HRESULT AudioClientObject::Reset() {
  return OnStream("IAudioClient::Reset", true, [&](BackendStream* stream) -> HRESULT {
    if (started_) {
      return AUDCLNT_E_NOT_STOPPED;
    }
    if (bufferHeld_) {
      return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    }
    return stream->Reset();
  });
}

HRESULT AudioClientObject::SetEventHandle(HANDLE eventHandle) {
  return OnStream("IAudioClient::SetEventHandle", true, [&](BackendStream* stream) -> HRESULT {
    if (!eventDriven_) {
      return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    }
    if (eventHandle == nullptr) {
      return E_INVALIDARG;
    }
    event_ = eventHandle;
    stream->SetEvent(eventHandle);
    return S_OK;
  });
}

HRESULT AudioClientObject::GetService(REFIID iid, void** out) {
  // Passes the interface name as the qualifier, which Fault leaves null, so an injected result can
  // be aimed at one service.
  if (HRESULT hr =
          backend_->InjectedFault("IAudioClient::GetService", endpoint_.get(), InterfaceName(iid));
      hr) {
    return hr;
  }
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  StreamKind kind;
  {
    // The kind is copied under the lock and the lock dropped before the service object is made.
    // The copy cannot go stale, since kind_ is set only by the one successful Initialize.
    Lock lock(mutex_);
    HRESULT hr = S_OK;
    if (UsableStream(&hr) == nullptr) {
      return hr;
    }
    kind = kind_;
  }
  // Loopback streams are read like capture streams, so only a render stream is refused here. The
  // clock further down serves every kind.
  if (iid == IID_IAudioCaptureClient) {
    if (kind == StreamKind::kRender) {
      return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    }
    *out = NewCaptureClient(this);
  } else if (iid == IID_IAudioRenderClient) {
    if (kind != StreamKind::kRender) {
      return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    }
    *out = NewRenderClient(this);
  } else if (iid == IID_IAudioClock) {
    *out = NewAudioClock(this);
  } else {
    return E_NOINTERFACE;
  }
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- Services -------------------------------------------------------------------------------

HRESULT AudioClientObject::CaptureGetBuffer(BYTE** data, UINT32* frames, DWORD* flags,
                                            UINT64* devicePosition, UINT64* qpcPosition) {
  Lock lock(mutex_);
  HRESULT hr = S_OK;
  BackendStream* stream = UsableStream(&hr);
  if (stream == nullptr) {
    return hr;
  }
  if (bufferHeld_) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  UINT64 device = 0;
  UINT64 qpc = 0;
  hr = stream->ReadPacket(data, frames, flags, &device, &qpc);
  // Compares with S_OK rather than using SUCCEEDED: AUDCLNT_S_BUFFER_EMPTY is also a success code
  // but hands out no packet, so it must not set the held flag.
  if (hr == S_OK) {
    bufferHeld_ = true;
    heldFrames_ = *frames;
  } else {
    *data = nullptr;
    *frames = 0;
    *flags = 0;
  }
  if (devicePosition != nullptr) {
    *devicePosition = device;
  }
  if (qpcPosition != nullptr) {
    *qpcPosition = qpc;
  }
  return hr;
}

HRESULT AudioClientObject::CaptureReleaseBuffer(UINT32 frames) {
  Lock lock(mutex_);
  HRESULT hr = S_OK;
  BackendStream* stream = UsableStream(&hr);
  if (stream == nullptr) {
    return hr;
  }
  if (!bufferHeld_) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  // A packet is released whole or not at all: with 480 frames held, 480 and 0 are accepted and 240
  // is refused. After a refusal the packet is still held.
  if (frames != 0 && frames != heldFrames_) {
    return AUDCLNT_E_INVALID_SIZE;
  }
  hr = stream->ReleasePacket(frames);
  if (SUCCEEDED(hr)) {
    bufferHeld_ = false;  // 0: nothing read, the packet stays for the next GetBuffer
  }
  return hr;
}

HRESULT AudioClientObject::CaptureNextPacketSize(UINT32* frames) {
  Lock lock(mutex_);
  HRESULT hr = S_OK;
  BackendStream* stream = UsableStream(&hr);
  return stream != nullptr ? stream->NextPacketSize(frames) : hr;
}

HRESULT AudioClientObject::RenderGetBuffer(UINT32 frames, BYTE** data) {
  Lock lock(mutex_);
  HRESULT hr = S_OK;
  BackendStream* stream = UsableStream(&hr);
  if (stream == nullptr) {
    return hr;
  }
  if (bufferHeld_) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  UINT32 padding = 0;
  if (hr = stream->Padding(&padding); FAILED(hr)) {
    return hr;
  }
  // With a buffer of 960 frames and 480 still queued, 480 may be requested and 481 is refused. The
  // subtraction is unsigned and relies on the padding never exceeding the buffer size.
  if (frames > stream->BufferFrames() - padding) {
    return AUDCLNT_E_BUFFER_TOO_LARGE;
  }
  if (hr = stream->AcquireFrames(frames, data); FAILED(hr)) {
    return hr;
  }
  if (frames == 0) {
    *data = nullptr;
  }
  // Set for a request of 0 frames too, so even that needs a release before the next get.
  bufferHeld_ = true;
  heldFrames_ = frames;
  return S_OK;
}

HRESULT AudioClientObject::RenderReleaseBuffer(UINT32 frames, DWORD flags) {
  Lock lock(mutex_);
  HRESULT hr = S_OK;
  BackendStream* stream = UsableStream(&hr);
  if (stream == nullptr) {
    return hr;
  }
  if (!bufferHeld_) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  // Unlike capture, a part may be released: after acquiring 480 frames, writing 240 is fine and
  // 481 is refused.
  if (frames > heldFrames_) {
    return AUDCLNT_E_INVALID_SIZE;
  }
  if ((flags & ~AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
    return E_INVALIDARG;
  }
  hr = stream->CommitFrames(frames, (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0);
  // A failed commit keeps the buffer held, so the caller can release it again.
  if (SUCCEEDED(hr)) {
    bufferHeld_ = false;
  }
  return hr;
}

// Dividing a position by this gives seconds: at 48000 Hz, position 96000 is 2 s.
HRESULT AudioClientObject::ClockFrequency(UINT64* frequency) {
  Lock lock(mutex_);
  HRESULT hr = S_OK;
  if (UsableStream(&hr) != nullptr) {
    *frequency = format_.sampleRate;  // positions count the stream's frames
  }
  return hr;
}

HRESULT AudioClientObject::ClockPosition(UINT64* position, UINT64* qpcPosition) {
  Lock lock(mutex_);
  HRESULT hr = S_OK;
  BackendStream* stream = UsableStream(&hr);
  if (stream == nullptr) {
    return hr;
  }
  // A local receives the time because qpcPosition is optional while the stream's Position fills in
  // both values.
  UINT64 qpc = 0;
  hr = stream->Position(position, &qpc);
  if (SUCCEEDED(hr) && qpcPosition != nullptr) {
    *qpcPosition = qpc;
  }
  return hr;
}

IAudioClient* NewAudioClient(std::shared_ptr<AudioBackend> backend,
                             std::shared_ptr<BackendEndpoint> endpoint) {
  return NewObject<AudioClientObject>(std::move(backend), std::move(endpoint));
}

}  // namespace platform
}  // namespace sonavel
