/*
 * Implements IAudioClient for one endpoint on top of a playback or a capture stream. A client
 * begins without a stream; Initialize checks the request, looks the endpoint up again and creates
 * the one stream, which then stays until the client is destroyed. Format and period questions are
 * answered from the endpoint as activated and from constants, so they work before that, while
 * calls that need the stream are refused. Most of those calls copy the stream pointer under mutex_
 * and then run without the lock. GetService hands out the capture, render and clock objects for
 * the same stream.
 */
#include "platform/pulse/pulse_audio_client.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/pulse_com_object.h"
#include "platform/pulse/pulse_format.h"
#include "platform/pulse/pulse_playback_stream.h"
#include "platform/pulse/pulse_stream_services.h"

namespace sonavel::platform::pulse {
namespace {

// Initialize refuses any bit outside this set. It acts on the loopback and event bits;
// AUDCLNT_STREAMFLAGS_NOPERSIST is accepted and changes nothing there.
constexpr DWORD kKnownStreamFlags = AUDCLNT_STREAMFLAGS_LOOPBACK |
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                    AUDCLNT_STREAMFLAGS_NOPERSIST;
// The longest buffer a shared-mode client gets; it also keeps the frame counts in range.
constexpr REFERENCE_TIME kMaximumBuffer = 20000000;  // 2 s

// Takes 100-ns units and rounds down: 200000 (20 ms) at 48000 Hz is 960 frames. A negative or very
// long duration would not survive the cast, so Initialize checks the caller's value at both ends
// first.
uint32_t FramesOf(REFERENCE_TIME duration, uint32_t rate) {
  return static_cast<uint32_t>(duration * rate / 10000000);
}

class AudioClient final : public ComObject<IAudioClient> {
 public:
  AudioClient(std::shared_ptr<Connection> connection, EndpointInfo endpoint)
      : connection_(std::move(connection)), endpoint_(std::move(endpoint)) {}

  // The lock is held throughout, device lookup and stream creation included, so two concurrent
  // calls cannot both create a stream; methods that need the stream wait meanwhile. The members
  // are set only after success, so a failed call leaves the client uninitialised and it can be
  // called again.
  HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME, const WAVEFORMATEX* format, const GUID*) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stream_ != nullptr) {
      return AUDCLNT_E_ALREADY_INITIALIZED;
    }
    if (format == nullptr) {
      return E_POINTER;
    }
    if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;  // the server mixes every stream
    }
    // Exclusive mode was answered above, so the first test catches values that are neither mode.
    if (shareMode != AUDCLNT_SHAREMODE_SHARED || (streamFlags & ~kKnownStreamFlags) != 0 ||
        bufferDuration < 0) {
      return E_INVALIDARG;
    }
    if (bufferDuration > kMaximumBuffer) {
      return AUDCLNT_E_BUFFER_SIZE_ERROR;
    }
    const bool loopback = (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    // Loopback records what a render endpoint plays, so it makes no sense on a capture endpoint.
    if (loopback && endpoint_.flow != eRender) {
      return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    }
    // The device as it is now: it may have gone, or changed, since it was activated.
    EndpointInfo device;
    // A failed lookup and a device that is present but inactive get the same answer.
    if (FindEndpoint(*connection_, endpoint_.flow, endpoint_.name, &device, CallDeadline()) !=
            QueryResult::kOk ||
        device.state != DEVICE_STATE_ACTIVE) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    StreamRequest request;
    // Only an exact match opens a stream; a format for which IsFormatSupported would suggest
    // another is refused. The check also fills in request.sampleSpec, whose rate all the frame
    // counts below use.
    if (CheckFormat(*format, device.sampleSpec, &request.sampleSpec) != FormatCheck::kExact) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    const uint32_t rate = request.sampleSpec.rate;
    // The flow must be read before the next statement moves device into the request.
    request.role = loopback ? StreamRole::kLoopback
                            : (device.flow == eRender ? StreamRole::kRender : StreamRole::kCapture);
    request.endpoint = std::move(device);
    request.periodFrames = std::max(1u, FramesOf(kDevicePeriod, rate));
    const REFERENCE_TIME minimum =
        request.role == StreamRole::kRender ? kMinimumRenderBuffer : kMinimumCaptureBuffer;
    // A duration of 0 is valid and gets the role's minimum.
    request.bufferFrames = FramesOf(std::max(bufferDuration, minimum), rate);
    // Half of the duration asked for, not of the raised buffer, and at least one period: 2000000
    // (200 ms) at 48000 Hz gives 4800 frames if the period is no longer than that, and 0 gives one
    // period.
    request.fragmentFrames = std::max(request.periodFrames, FramesOf(bufferDuration / 2, rate));
    request.eventDriven = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;

    if (request.role == StreamRole::kRender) {
      std::shared_ptr<PlaybackStream> playback;
      const HRESULT result = PlaybackStream::Create(connection_, std::move(request), &playback);
      if (FAILED(result)) {
        return result;
      }
      // Both members point to the same stream: the typed one serves GetService, the base one
      // everything common to both kinds. The other typed pointer stays null, which is how
      // GetService tells the kinds apart.
      playback_ = playback;
      stream_ = std::move(playback);
    } else {
      std::shared_ptr<CaptureStream> capture;
      const HRESULT result = CaptureStream::Create(connection_, std::move(request), &capture);
      if (FAILED(result)) {
        return result;
      }
      capture_ = capture;
      stream_ = std::move(capture);
    }
    return S_OK;
  }

  HRESULT GetBufferSize(UINT32* bufferFrames) override {
    if (bufferFrames == nullptr) {
      return E_POINTER;
    }
    // The local copy keeps the stream alive for the calls below, which run after the lock is
    // released.
    const std::shared_ptr<PulseStream> stream = Stream();
    if (stream == nullptr) {
      return AUDCLNT_E_NOT_INITIALIZED;
    }
    if (stream->invalidated()) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    *bufferFrames = stream->bufferFrames();
    return S_OK;
  }

  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override {
    if (latency == nullptr) {
      return E_POINTER;
    }
    const std::shared_ptr<PulseStream> stream = Stream();
    if (stream == nullptr) {
      return AUDCLNT_E_NOT_INITIALIZED;
    }
    if (stream->invalidated()) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    *latency = stream->Latency();
    return S_OK;
  }

  HRESULT GetCurrentPadding(UINT32* paddingFrames) override {
    if (paddingFrames == nullptr) {
      return E_POINTER;
    }
    const std::shared_ptr<PulseStream> stream = Stream();
    if (stream == nullptr) {
      return AUDCLNT_E_NOT_INITIALIZED;
    }
    // No invalidated() check is made here, unlike in the two queries above; the stream's own
    // result is returned unchanged.
    return stream->Padding(paddingFrames);
  }

  // Compares with the endpoint as it was activated, without looking it up again. S_OK is therefore
  // no promise: Initialize uses the device's current sample spec and may still refuse the format.
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                            WAVEFORMATEX** closestMatch) override {
    if (closestMatch != nullptr) {
      *closestMatch = nullptr;
    }
    if (format == nullptr) {
      return E_POINTER;
    }
    if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    if (shareMode != AUDCLNT_SHAREMODE_SHARED) {
      return E_INVALIDARG;
    }
    // Tested after the exclusive mode, which gets its answer even when closestMatch is null.
    if (closestMatch == nullptr) {
      return E_POINTER;  // shared mode always offers a suggestion
    }
    // Needed only as an output for CheckFormat; the verdict alone matters here.
    pa_sample_spec spec;
    switch (CheckFormat(*format, endpoint_.sampleSpec, &spec)) {
      case FormatCheck::kExact:
        return S_OK;
      // S_FALSE sends the caller to the suggestion, which is then the caller's to free.
      case FormatCheck::kClosest:
        *closestMatch = NewClosestFormat(endpoint_.sampleSpec);
        return *closestMatch != nullptr ? S_FALSE : E_OUTOFMEMORY;
      case FormatCheck::kMalformed:
        break;
    }
    return AUDCLNT_E_UNSUPPORTED_FORMAT;
  }

  HRESULT GetMixFormat(WAVEFORMATEX** deviceFormat) override {
    if (deviceFormat == nullptr) {
      return E_POINTER;
    }
    *deviceFormat = NewMixFormat(endpoint_.sampleSpec, endpoint_.channelMap);
    return *deviceFormat != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // Either pointer may be null if the caller wants just one value, but not both.
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    if (defaultPeriod == nullptr && minimumPeriod == nullptr) {
      return E_POINTER;
    }
    if (defaultPeriod != nullptr) {
      *defaultPeriod = kDevicePeriod;
    }
    if (minimumPeriod != nullptr) {
      *minimumPeriod = kMinimumDevicePeriod;
    }
    return S_OK;
  }

  HRESULT Start() override {
    const std::shared_ptr<PulseStream> stream = Stream();
    return stream != nullptr ? stream->Start() : AUDCLNT_E_NOT_INITIALIZED;
  }

  HRESULT Stop() override {
    const std::shared_ptr<PulseStream> stream = Stream();
    return stream != nullptr ? stream->Stop() : AUDCLNT_E_NOT_INITIALIZED;
  }

  HRESULT Reset() override {
    const std::shared_ptr<PulseStream> stream = Stream();
    return stream != nullptr ? stream->Reset() : AUDCLNT_E_NOT_INITIALIZED;
  }

  HRESULT SetEventHandle(HANDLE eventHandle) override {
    const std::shared_ptr<PulseStream> stream = Stream();
    if (stream == nullptr) {
      return AUDCLNT_E_NOT_INITIALIZED;
    }
    if (eventHandle == nullptr) {
      return E_INVALIDARG;
    }
    // An event is accepted only if Initialize was given AUDCLNT_STREAMFLAGS_EVENTCALLBACK.
    if (!stream->eventDriven()) {
      return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    }
    stream->SetEvent(eventHandle);
    return S_OK;
  }

  HRESULT GetService(InterfaceId iid, void** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    // Held to the end, as stream_ and the typed pointers have to be read as one consistent state.
    std::lock_guard<std::mutex> guard(mutex_);
    if (stream_ == nullptr) {
      return AUDCLNT_E_NOT_INITIALIZED;
    }
    if (stream_->invalidated()) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    switch (iid) {
      case InterfaceId::kAudioCaptureClient:
        // Loopback streams set capture_ too, so a client on a render endpoint can get this
        // service, and is then refused the render one.
        if (capture_ == nullptr) {
          return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        }
        *out = NewCaptureClient(capture_);
        return S_OK;
      case InterfaceId::kAudioRenderClient:
        if (playback_ == nullptr) {
          return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        }
        *out = NewRenderClient(playback_);
        return S_OK;
      // The clock works for either kind of stream, so it takes the base pointer.
      case InterfaceId::kAudioClock:
        *out = NewAudioClock(stream_);
        return S_OK;
      default:
        return E_NOINTERFACE;
    }
  }

 private:
  // Returns a copy so that callers do not hold mutex_ during a stream call. The mutex is not
  // recursive: code that already holds it must use stream_ directly.
  std::shared_ptr<PulseStream> Stream() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stream_;
  }

  const std::shared_ptr<Connection> connection_;
  const EndpointInfo endpoint_;  // as activated: the format answers
  // Guards the three pointers below; the two members above are const and read without it.
  std::mutex mutex_;
  std::shared_ptr<PulseStream> stream_;  // null until initialised
  std::shared_ptr<CaptureStream> capture_;
  std::shared_ptr<PlaybackStream> playback_;
};

}  // namespace

IAudioClient* NewAudioClient(std::shared_ptr<Connection> connection, EndpointInfo endpoint) {
  return new AudioClient(std::move(connection), std::move(endpoint));
}

}  // namespace sonavel::platform::pulse
