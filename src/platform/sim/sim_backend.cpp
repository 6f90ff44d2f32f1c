// The engine as a backend of the Core Audio objects: its endpoints, its streams and its
// injected faults.
#include "platform/sim/sim_backend.h"

#include <algorithm>

#include "platform/sim/capture_stream.h"
#include "platform/sim/engine_core.h"
#include "platform/sim/faults.h"
#include "platform/sim/format.h"
#include "platform/sim/render_stream.h"

namespace sonavel::platform::sim {
namespace {

// REFERENCE_TIME counts units of 100 ns, so this many make a second.
constexpr uint64_t kUnitsPerSecond = 10000000;

using Lock = std::lock_guard<std::mutex>;

EngineCore& Core() {
  return EngineCore::Instance();
}

// The state of an endpoint as a client made at `generation` sees it (under the engine lock).
bool ClientValid(const Endpoint& endpoint, uint64_t generation) {
  // Being active is not enough: once the generation has moved on, a client from before stays
  // invalid even if the endpoint is active again.
  return endpoint.Active() && endpoint.generation == generation;
}

// Owns one stream and guards it with the engine lock. The endpoint's `streams` list holds a plain
// pointer to the same stream, so this object must take it off that list before freeing it. Most
// calls first check that the endpoint is still in the generation the stream was opened in.
class SimStream final : public BackendStream {
 public:
  SimStream(std::shared_ptr<Endpoint> endpoint, uint64_t generation, std::unique_ptr<Stream> stream)
      : endpoint_(std::move(endpoint)), generation_(generation), stream_(std::move(stream)) {
    ++Core().openStreams;  // made under the engine lock
  }

  // Must run without the engine lock held, because it takes it. No validity check here: the counts
  // and the list need correcting even when the endpoint has been invalidated.
  ~SimStream() override {
    {
      Lock lock(Core().mutex);
      auto& streams = endpoint_->streams;
      streams.erase(std::remove(streams.begin(), streams.end(), stream_.get()), streams.end());
      if (stream_->started) {
        --Core().startedStreams;
      }
      --Core().openStreams;
    }
    // Freed only after its pointer has left the endpoint's list, so nobody walking the list under
    // the lock can meet a dead stream.
    stream_.reset();
    // Called after the lock is released, as are the other calls to UpdateThread, so that the
    // thread can follow the new counts.
    Core().UpdateThread();
  }

  UINT32 BufferFrames() override { return stream_->bufferFrames(); }
  REFERENCE_TIME Latency() override { return endpoint_->config.devicePeriod; }

  HRESULT Validity() override {
    Lock lock(Core().mutex);
    return ValidLocked();
  }

  // Works on an invalidated endpoint too, as there is no validity check.
  void SetEvent(HANDLE event) override {
    Lock lock(Core().mutex);
    stream_->event = event;
  }

  // Marks the stream started and counts it first, then lets UpdateThread act on the new count. If
  // that fails, the mark and the count are taken back and the caller gets E_OUTOFMEMORY.
  HRESULT Start() override {
    {
      Lock lock(Core().mutex);
      if (HRESULT hr = ValidLocked(); FAILED(hr)) {
        return hr;
      }
      stream_->started = true;
      ++Core().startedStreams;
    }
    if (Core().UpdateThread()) {
      return S_OK;
    }
    Lock lock(Core().mutex);
    // The lock was free during UpdateThread, so another thread may have stopped the stream
    // meanwhile. Checking again avoids lowering the count twice.
    if (stream_->started) {
      stream_->started = false;
      --Core().startedStreams;
    }
    return E_OUTOFMEMORY;
  }

  HRESULT Stop() override {
    {
      Lock lock(Core().mutex);
      if (HRESULT hr = ValidLocked(); FAILED(hr)) {
        return hr;
      }
      // Stopping a stream that is not started still succeeds but leaves the count alone.
      if (stream_->started) {
        stream_->started = false;
        --Core().startedStreams;
      }
    }
    Core().UpdateThread();
    return S_OK;
  }

  HRESULT Reset() override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    return stream_->Reset();
  }

  HRESULT Padding(UINT32* frames) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    *frames = stream_->Padding();
    return S_OK;
  }

  // The clock is read under the same lock as the position, so the engine cannot move the position
  // between the two reads.
  HRESULT Position(UINT64* position, UINT64* qpcPosition) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    *position = stream_->position;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    *qpcPosition = static_cast<UINT64>(now.QuadPart);
    return S_OK;
  }

  // This and the next two methods are for capture and loopback streams only, because Capture()
  // casts without checking.
  HRESULT NextPacketSize(UINT32* frames) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    return Capture()->GetNextPacketSize(frames);
  }

  HRESULT ReadPacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                     UINT64* qpcPosition) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    return Capture()->GetBuffer(data, frames, flags, devicePosition, qpcPosition);
  }

  HRESULT ReleasePacket(UINT32 frames) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    return Capture()->ReleaseBuffer(frames);
  }

  // AcquireFrames and CommitFrames are for render streams only, for the same reason.
  HRESULT AcquireFrames(UINT32 frames, BYTE** data) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    return Render()->GetBuffer(frames, data);
  }

  HRESULT CommitFrames(UINT32 frames, bool silent) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    // The silent flag travels as a Core Audio buffer flag, the form the render stream takes it in.
    return Render()->ReleaseBuffer(frames, silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
  }

 private:
  // The caller holds the engine lock. Methods here use this rather than Validity(), which would
  // lock the mutex a second time.
  HRESULT ValidLocked() const {
    return ClientValid(*endpoint_, generation_) ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  // Unchecked casts: OpenStream makes a CaptureStream for capture and loopback requests and a
  // RenderStream for render ones, and the kind of a stream does not change afterwards.
  CaptureStream* Capture() const { return static_cast<CaptureStream*>(stream_.get()); }
  RenderStream* Render() const { return static_cast<RenderStream*>(stream_.get()); }

  const std::shared_ptr<Endpoint> endpoint_;
  const uint64_t generation_;
  std::unique_ptr<Stream> stream_;
};

// A handle on a shared endpoint. Enumeration gives out unbound handles, and Bind turns one into a
// bound handle that stops being valid once the endpoint changes generation.
class SimEndpoint final : public BackendEndpoint {
 public:
  // Unbound: a handle from enumeration. Bound (by an audio client or a volume control): valid
  // only while the endpoint stays in the generation it was bound in.
  explicit SimEndpoint(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  SimEndpoint(std::shared_ptr<Endpoint> endpoint, uint64_t generation)
      : endpoint_(std::move(endpoint)), bound_(true), generation_(generation) {}

  const Endpoint& endpoint() const { return *endpoint_; }

  const std::wstring& Id() const override { return endpoint_->wideId; }
  const std::wstring& FriendlyName() const override { return endpoint_->wideName; }
  const std::wstring& Description() const override { return endpoint_->wideDescription; }
  EDataFlow Flow() const override { return endpoint_->config.flow; }

  // Reports the state even of a disabled or unplugged endpoint, so there is no validity check.
  DWORD State() override {
    Lock lock(Core().mutex);
    return endpoint_->state;
  }

  // The active check and the reading of the generation happen under one lock, so the new handle
  // cannot be tied to a generation that ended in between.
  HRESULT Bind(std::shared_ptr<BackendEndpoint>* bound) override {
    Lock lock(Core().mutex);
    if (!endpoint_->Active()) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    *bound = std::make_shared<SimEndpoint>(endpoint_, endpoint_->generation);
    return S_OK;
  }

  HRESULT Validity() override {
    Lock lock(Core().mutex);
    return ValidLocked();
  }

  // Answers from the configuration alone, so it also works for an endpoint that is not active.
  HRESULT MixFormat(AudioFormat* format) override {
    *format = MixAudioFormat(endpoint_->config.mixFormat);
    return S_OK;
  }

  // `closest` is written only together with S_FALSE; on S_OK it keeps what the caller had in it.
  HRESULT CheckFormat(const AudioFormat& format, AudioFormat* closest) override {
    if (IsExactlySupported(endpoint_->config, format)) {
      return S_OK;
    }
    *closest = ClosestSupported(endpoint_->config, format);
    return S_FALSE;
  }

  bool Converts() override { return endpoint_->config.convertsFormats; }

  // The minimum is capped by the device period, so it never exceeds the default.
  void DevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    *defaultPeriod = endpoint_->config.devicePeriod;
    *minimumPeriod = std::min(kMinimumDevicePeriod, endpoint_->config.devicePeriod);
  }

  // Sizes the buffer, builds the stream for the requested kind, wraps it and lists it with the
  // endpoint, all under one hold of the engine lock. The failures return before the endpoint or
  // the counts are touched, so they leave nothing to undo.
  HRESULT OpenStream(const StreamRequest& request,
                     std::unique_ptr<BackendStream>* opened) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    const EndpointConfig& config = endpoint_->config;
    const StreamFormat format = StreamFormatOf(request.format);
    // A stream gets at least the engine's default buffer, and never less than two periods.
    const REFERENCE_TIME duration =
        std::max({request.bufferDuration,
                  request.kind == platform::StreamKind::kRender ? config.renderBufferDuration
                                                                : config.captureBufferDuration,
                  2 * config.devicePeriod});
    // Rounds up in 64-bit arithmetic at the client's rate, not the mix rate. For 10.1 ms at 44100
    // Hz, 101000 * 44100 / 10000000 is 445.41, which becomes 446 frames, so the buffer is never
    // shorter than the duration.
    const auto frames = static_cast<uint32_t>(
        (static_cast<uint64_t>(duration) * format.sampleRate + kUnitsPerSecond - 1) /
        kUnitsPerSecond);
    const uint32_t mixRate = config.mixFormat.sampleRate;
    std::unique_ptr<Stream> stream;
    if (request.kind == platform::StreamKind::kRender) {
      auto render =
          std::make_unique<RenderStream>(format, frames, request.eventDriven, mixRate,
                                         endpoint_->MixChannels(), endpoint_->maxPeriodFrames);
      if (!render->ok()) {
        return E_FAIL;
      }
      stream = std::move(render);
    } else {
      // Two enums share the name StreamKind, one of the backend interface and one of the engine,
      // hence the explicit translation.
      const sim::StreamKind kind = request.kind == platform::StreamKind::kLoopback
                                       ? sim::StreamKind::kLoopback
                                       : sim::StreamKind::kCapture;
      auto capture = std::make_unique<CaptureStream>(
          kind, format, frames, request.eventDriven, mixRate, endpoint_->MixChannels(),
          config.devicePeriod, endpoint_->maxPeriodFrames);
      if (!capture->ok()) {
        return E_FAIL;
      }
      stream = std::move(capture);
    }
    // Nothing may throw once the stream is made: its destructor takes the engine lock.
    endpoint_->streams.reserve(endpoint_->streams.size() + 1);
    // Taken before ownership moves into the SimStream, since `stream` is empty afterwards.
    // `opened` should come in empty: replacing a stream there would run its destructor under this
    // lock.
    Stream* raw = stream.get();
    *opened = std::make_unique<SimStream>(endpoint_, generation_, std::move(stream));
    endpoint_->streams.push_back(raw);
    return S_OK;
  }

  HRESULT GetEndpointVolume(EndpointVolumeState* state) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    const VolumeConfig& volume = endpoint_->config.volume;
    // A configured count of 0 means as many volume channels as the mix has.
    state->channels = volume.channels != 0 ? volume.channels : endpoint_->MixChannels();
    state->level = endpoint_->volumeLevel;
    state->mute = endpoint_->volumeMute;
    state->stepCount = volume.stepCount;
    state->minDb = volume.minDb;
    state->maxDb = volume.maxDb;
    state->incrementDb = volume.incrementDb;
    state->hardwareSupport = volume.hardwareSupport;
    return S_OK;
  }

  // Changes only the stored level; GetEndpointVolume reads it back, and the mute flag stays as it
  // was.
  HRESULT SetEndpointLevel(float level) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    endpoint_->volumeLevel = level;
    return S_OK;
  }

  HRESULT SetEndpointMute(bool mute) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    endpoint_->volumeMute = mute;
    return S_OK;
  }

  // These are the same two fields that the ISimpleAudioVolume objects of this endpoint read and
  // write.
  HRESULT GetSessionVolume(SessionVolumeState* state) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    state->level = endpoint_->sessionLevel;
    state->mute = endpoint_->sessionMute;
    return S_OK;
  }

  // Both fields change under one lock, so GetSessionVolume cannot return a new level with an old
  // mute flag.
  HRESULT SetSessionVolume(const SessionVolumeState& state) override {
    Lock lock(Core().mutex);
    if (HRESULT hr = ValidLocked(); FAILED(hr)) {
      return hr;
    }
    endpoint_->sessionLevel = state.level;
    endpoint_->sessionMute = state.mute;
    return S_OK;
  }

 private:
  // The caller holds the engine lock. An unbound handle follows the endpoint through any number of
  // generations and only needs it to be active.
  HRESULT ValidLocked() const {
    const bool valid = bound_ ? ClientValid(*endpoint_, generation_) : endpoint_->Active();
    return valid ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
  }

  const std::shared_ptr<Endpoint> endpoint_;
  const bool bound_ = false;
  // Has a meaning only when `bound_` is true.
  const uint64_t generation_ = 0;
};

class SimBackend final : public AudioBackend {
 public:
  SimBackend() {
    EngineCore::Instance();  // the engine exists from the first enumerator on
    PlayFromEnvironment();
  }

  const char* Name() const override { return "sim"; }

  // Appends to `endpoints` without clearing it. `stateMask` may combine several states, and an
  // endpoint is listed when its own state is among them. No match is still S_OK.
  HRESULT Endpoints(EDataFlow flow, DWORD stateMask, EndpointList* endpoints) override {
    Lock lock(Core().mutex);
    for (const auto& endpoint : Core().endpoints) {
      if ((flow == eAll || endpoint->config.flow == flow) && (endpoint->state & stateMask) != 0) {
        endpoints->push_back(std::make_shared<SimEndpoint>(endpoint));
      }
    }
    return S_OK;
  }

  HRESULT DefaultEndpoint(EDataFlow flow, ERole role,
                          std::shared_ptr<BackendEndpoint>* endpoint) override {
    // The shared pointer is copied under the lock and keeps the endpoint alive afterwards, even if
    // it is removed before the handle is built.
    std::shared_ptr<Endpoint> found;
    {
      Lock lock(Core().mutex);
      found = Core().Default(flow, role);
    }
    if (!found) {
      return E_NOTFOUND;
    }
    *endpoint = std::make_shared<SimEndpoint>(std::move(found));
    return S_OK;
  }

  // Finds an endpoint whatever its state; the unbound handle it returns reports whether it is
  // usable.
  HRESULT FindEndpoint(const std::wstring& id,
                       std::shared_ptr<BackendEndpoint>* endpoint) override {
    std::shared_ptr<Endpoint> found;
    {
      Lock lock(Core().mutex);
      found = Core().FindWide(id.c_str());
    }
    if (!found) {
      return E_NOTFOUND;
    }
    *endpoint = std::make_shared<SimEndpoint>(std::move(found));
    return S_OK;
  }

  HRESULT InjectedFault(const char* operation, const BackendEndpoint* endpoint,
                        const char* qualifier) override {
    // Static because `id` below refers to it. Both choices are existing strings, so the lookup
    // copies no id.
    static const std::string kNoEndpoint;
    // Every endpoint the front holds came from this backend.
    const std::string& id = endpoint != nullptr
                                ? static_cast<const SimEndpoint*>(endpoint)->endpoint().config.id
                                : kNoEndpoint;
    return Faults().Check(operation, qualifier, id);
  }
};

}  // namespace

// Each call makes a new backend object, but all of them show the one engine of the process.
std::shared_ptr<AudioBackend> CreateSimBackend() {
  return std::make_shared<SimBackend>();
}

}  // namespace sonavel::platform::sim
