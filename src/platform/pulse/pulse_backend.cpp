// The server's devices and streams as a backend of the Core Audio objects.
#include "platform/pulse/pulse_backend.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/core_audio/application_loopback.h"
#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/pulse_connection_source.h"
#include "platform/pulse/pulse_devices.h"
#include "platform/pulse/pulse_endpoint_volume.h"
#include "platform/pulse/pulse_format.h"
#include "platform/pulse/pulse_playback_stream.h"
#include "platform/pulse/pulse_session_volume.h"
#include "platform/pulse/pulse_sink_inputs.h"
#include "platform/pulse/pulse_text.h"

namespace sonavel::platform::pulse {
namespace {

// Creating the backend is a deliberate choice; it may wait a little longer than a call.
constexpr std::chrono::milliseconds kCreateTimeout{1000};
// Device period of every endpoint: the server is asked for fragments of this length.
constexpr REFERENCE_TIME kDevicePeriod = 100000;        // 10 ms
constexpr REFERENCE_TIME kMinimumDevicePeriod = 30000;  // 3 ms
// Buffers of clients that ask for less (Initialize with a duration of 0).
constexpr REFERENCE_TIME kMinimumCaptureBuffer = 1000000;  // 100 ms
constexpr REFERENCE_TIME kMinimumRenderBuffer = 200000;    // 20 ms

uint32_t FramesOf(REFERENCE_TIME duration, uint32_t rate) {
  return static_cast<uint32_t>(duration * rate / 10000000);
}

// One server stream behind an initialised audio client.
class PulseBackendStream final : public BackendStream {
 public:
  explicit PulseBackendStream(std::shared_ptr<CaptureStream> capture)
      : stream_(capture), capture_(std::move(capture)) {}
  explicit PulseBackendStream(std::shared_ptr<PlaybackStream> playback)
      : stream_(playback), playback_(std::move(playback)) {}

  UINT32 BufferFrames() override { return stream_->bufferFrames(); }
  REFERENCE_TIME Latency() override { return stream_->Latency(); }
  HRESULT Validity() override {
    if (!stream_->invalidated()) {
      return S_OK;
    }
    return stream_->InvalidatedResult();
  }
  void SetEvent(HANDLE event) override { stream_->SetEvent(event); }
  HRESULT Start() override { return stream_->Start(); }
  HRESULT Stop() override { return stream_->Stop(); }
  HRESULT Reset() override { return stream_->Reset(); }
  HRESULT Padding(UINT32* frames) override { return stream_->Padding(frames); }
  HRESULT Position(UINT64* position, UINT64* qpcPosition) override {
    return stream_->Position(position, qpcPosition);
  }
  HRESULT NextPacketSize(UINT32* frames) override { return capture_->NextPacketSize(frames); }
  HRESULT ReadPacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                     UINT64* qpcPosition) override {
    return capture_->GetBuffer(data, frames, flags, devicePosition, qpcPosition);
  }
  HRESULT ReleasePacket(UINT32 frames) override { return capture_->ReleaseBuffer(frames); }
  HRESULT AcquireFrames(UINT32 frames, BYTE** data) override {
    return playback_->GetBuffer(frames, data);
  }
  HRESULT CommitFrames(UINT32 frames, bool silent) override {
    return playback_->ReleaseBuffer(frames, silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
  }

 private:
  const std::shared_ptr<PulseStream> stream_;
  const std::shared_ptr<CaptureStream> capture_;
  const std::shared_ptr<PlaybackStream> playback_;
};

class PulseEndpoint final : public BackendEndpoint, private ConnectionListener {
 public:
  // `bound`: the endpoint an audio client or a volume control keeps; it notices the device
  // leaving and the server going away.
  PulseEndpoint(std::shared_ptr<Connection> connection, EndpointInfo info, bool bound)
      : connection_(std::move(connection)),
        info_(std::move(info)),
        id_(WideFromUtf8(info_.name)),
        name_(WideFromUtf8(info_.description)),
        bound_(bound) {
    if (bound_) {
      Connection::Lock lock(*connection_);
      connection_->AddListener(this);
      gone_ = !connection_->Usable();
    }
  }
  ~PulseEndpoint() override {
    if (bound_) {
      Connection::Lock lock(*connection_);
      connection_->RemoveListener(this);
    }
  }

  const std::wstring& Id() const override { return id_; }
  const std::wstring& FriendlyName() const override { return name_; }
  const std::wstring& Description() const override { return name_; }
  EDataFlow Flow() const override { return info_.flow; }

  DWORD State() override {
    EndpointInfo device;
    return FindEndpoint(*connection_, info_.flow, info_.name, &device, CallDeadline()) ==
                   QueryResult::kOk
               ? device.state
               : DEVICE_STATE_NOTPRESENT;
  }

  HRESULT Bind(std::shared_ptr<BackendEndpoint>* bound) override {
    EndpointInfo device;
    if (HRESULT hr = ActiveDeviceNow(&device); FAILED(hr)) {
      return hr;
    }
    *bound = std::make_shared<PulseEndpoint>(connection_, std::move(device), true);
    return S_OK;
  }

  HRESULT Validity() override {
    return gone_.load(std::memory_order_acquire) ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
  }

  HRESULT MixFormat(AudioFormat* format) override {
    *format = MixFormatOf(info_.sampleSpec, info_.channelMap);
    return S_OK;
  }

  HRESULT CheckFormat(const AudioFormat& format, AudioFormat* closest) override {
    pa_sample_spec spec;
    if (IsExactFormat(format, info_.sampleSpec, &spec)) {
      return S_OK;
    }
    *closest = ClosestFormatOf(info_.sampleSpec);
    return S_FALSE;
  }

  bool Converts() override { return true; }  // the server resamples and remixes

  void DevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
    *defaultPeriod = kDevicePeriod;
    *minimumPeriod = kMinimumDevicePeriod;
  }

  HRESULT OpenStream(const platform::StreamRequest& request,
                     std::unique_ptr<BackendStream>* opened) override {
    EndpointInfo device;
    if (HRESULT hr = ActiveDeviceNow(&device); FAILED(hr)) {
      return hr;
    }
    StreamRequest stream;
    const bool exact = IsExactFormat(request.format, device.sampleSpec, &stream.sampleSpec);
    if (!exact && !(request.convert && SampleSpecOf(request.format, &stream.sampleSpec))) {
      return AUDCLNT_E_UNSUPPORTED_FORMAT;  // the device changed since the format was checked
    }
    const uint32_t rate = stream.sampleSpec.rate;
    stream.role = request.kind == platform::StreamKind::kLoopback ? StreamRole::kLoopback
                  : request.kind == platform::StreamKind::kRender ? StreamRole::kRender
                                                                  : StreamRole::kCapture;
    stream.endpoint = std::move(device);
    stream.periodFrames = std::max(1u, FramesOf(kDevicePeriod, rate));
    const REFERENCE_TIME minimum =
        stream.role == StreamRole::kRender ? kMinimumRenderBuffer : kMinimumCaptureBuffer;
    stream.bufferFrames = FramesOf(std::max(request.bufferDuration, minimum), rate);
    // Fragments as long as the latency asked for: the server wakes (and wakes the client) as
    // seldom as that allows, and a frame is still never older than the latency plus one of
    // the client's polls when it is read.
    stream.fragmentFrames = std::max(stream.periodFrames, FramesOf(request.bufferDuration, rate));
    if (stream.role != StreamRole::kRender) {
      // Room for a few fragments: a server may send two at once, and the client reads them only
      // at its next poll.
      stream.bufferFrames = std::max(stream.bufferFrames, 4 * stream.fragmentFrames);
    }
    stream.eventDriven = request.eventDriven;
    if (request.session != 0) {
      // Session ids are the playback streams' indexes plus one (0 is a valid index).
      std::vector<SinkInputInfo> inputs;
      if (ListSinkInputs(*connection_, device.index, &inputs, CallDeadline()) != QueryResult::kOk) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
      }
      const auto input = std::find_if(inputs.begin(), inputs.end(), [&](const SinkInputInfo& i) {
        return i.index + uint64_t{1} == request.session;
      });
      if (input == inputs.end()) {
        return SONAVEL_E_SESSION_ENDED;
      }
      stream.monitoredInput = input->index;
      stream.followApplication = request.followApplication;
      stream.application = input->application;
      stream.processId = input->processId;
    }
    if (stream.role == StreamRole::kRender) {
      std::shared_ptr<PlaybackStream> playback;
      const HRESULT result = PlaybackStream::Create(connection_, std::move(stream), &playback);
      if (FAILED(result)) {
        return result;
      }
      *opened = std::make_unique<PulseBackendStream>(std::move(playback));
    } else {
      std::shared_ptr<CaptureStream> capture;
      const HRESULT result = CaptureStream::Create(connection_, std::move(stream), &capture);
      if (FAILED(result)) {
        return result;
      }
      *opened = std::make_unique<PulseBackendStream>(std::move(capture));
    }
    return S_OK;
  }

  HRESULT Sessions(std::vector<BackendSession>* sessions) override {
    if (info_.flow != eRender) {
      return S_OK;
    }
    std::vector<SinkInputInfo> inputs;
    if (ListSinkInputs(*connection_, info_.index, &inputs, CallDeadline()) != QueryResult::kOk) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    for (const SinkInputInfo& input : inputs) {
      BackendSession session;
      session.id = input.index + uint64_t{1};
      session.processId = input.processId;
      session.applicationName = WideFromUtf8(input.application);
      sessions->push_back(std::move(session));
    }
    return S_OK;
  }

  HRESULT GetEndpointVolume(EndpointVolumeState* state) override {
    return ReadEndpointVolume(*connection_, info_.flow, info_.name, state);
  }
  HRESULT SetEndpointLevel(float level) override {
    return pulse::SetEndpointLevel(*connection_, info_.flow, info_.name, level);
  }
  HRESULT SetEndpointMute(bool mute) override {
    return pulse::SetEndpointMute(*connection_, info_.flow, info_.name, mute);
  }
  HRESULT GetSessionVolume(SessionVolumeState* state) override {
    const SessionVolume volume = connection_->sessions()->Get(info_.flow, info_.name);
    state->level = volume.level;
    state->mute = volume.mute;
    return S_OK;
  }
  HRESULT SetSessionVolume(const SessionVolumeState& state) override {
    ApplySessionVolume(*connection_, info_.flow, info_.name,
                       SessionVolume{state.level, state.mute});
    return S_OK;
  }

 private:
  // The device as it is now: it may have gone, or changed, since it was listed.
  HRESULT ActiveDeviceNow(EndpointInfo* device) {
    if (FindEndpoint(*connection_, info_.flow, info_.name, device, CallDeadline()) !=
            QueryResult::kOk ||
        device->state != DEVICE_STATE_ACTIVE) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return S_OK;
  }

  // ConnectionListener, on the main-loop thread.
  void OnServerLost() override { gone_.store(true, std::memory_order_release); }
  void OnDeviceRemoved(pa_subscription_event_type_t facility, uint32_t index) override {
    const pa_subscription_event_type_t mine =
        info_.flow == eRender ? PA_SUBSCRIPTION_EVENT_SINK : PA_SUBSCRIPTION_EVENT_SOURCE;
    if (facility == mine && index == info_.index) {
      gone_.store(true, std::memory_order_release);
    }
  }
  void OnSessionVolume(int, const std::string&, const SessionVolume&) override {}

  const std::shared_ptr<Connection> connection_;
  const EndpointInfo info_;
  const std::wstring id_;
  const std::wstring name_;
  const bool bound_;
  std::atomic<bool> gone_{false};
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(std::shared_ptr<ConnectionSource> source) : source_(std::move(source)) {}

  const char* Name() const override { return "pulse"; }

  HRESULT Endpoints(EDataFlow flow, DWORD stateMask, EndpointList* endpoints) override {
    const Deadline deadline = CallDeadline();
    std::shared_ptr<Connection> connection = CurrentConnection(deadline);
    if (connection == nullptr) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    for (EDataFlow listedFlow : {eRender, eCapture}) {
      if (flow != eAll && flow != listedFlow) {
        continue;
      }
      std::vector<EndpointInfo> listed;
      if (ListEndpoints(*connection, listedFlow, &listed, deadline) != QueryResult::kOk) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
      }
      for (EndpointInfo& endpoint : listed) {
        if ((endpoint.state & stateMask) == 0) {
          continue;
        }
        endpoints->push_back(
            std::make_shared<PulseEndpoint>(connection, std::move(endpoint), false));
      }
    }
    return S_OK;
  }

  HRESULT DefaultEndpoint(EDataFlow flow, ERole,
                          std::shared_ptr<BackendEndpoint>* endpoint) override {
    const Deadline deadline = CallDeadline();
    std::shared_ptr<Connection> connection = CurrentConnection(deadline);
    if (connection == nullptr) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    // The server has one default per direction, for every role.
    std::string sink;
    std::string source;
    if (DefaultDeviceNames(*connection, &sink, &source, deadline) != QueryResult::kOk) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    EndpointInfo chosen;
    const QueryResult found =
        pulse::FindEndpoint(*connection, flow, flow == eRender ? sink : source, &chosen, deadline);
    if (found == QueryResult::kFailed) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (found == QueryResult::kNotFound || chosen.state != DEVICE_STATE_ACTIVE) {
      // Without a real source the server's default source is a monitor, which is no capture
      // endpoint: the first active endpoint stands in, as for a default that is not active.
      std::vector<EndpointInfo> endpoints;
      if (ListEndpoints(*connection, flow, &endpoints, deadline) != QueryResult::kOk) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
      }
      const auto active = std::find_if(endpoints.begin(), endpoints.end(), [](const auto& e) {
        return e.state == DEVICE_STATE_ACTIVE;
      });
      if (active == endpoints.end()) {
        return E_NOTFOUND;
      }
      chosen = std::move(*active);
    }
    *endpoint = std::make_shared<PulseEndpoint>(std::move(connection), std::move(chosen), false);
    return S_OK;
  }

  HRESULT FindEndpoint(const std::wstring& id,
                       std::shared_ptr<BackendEndpoint>* endpoint) override {
    const std::string name = Utf8FromWide(id.c_str());
    if (name.empty()) {
      return E_NOTFOUND;
    }
    const Deadline deadline = CallDeadline();
    std::shared_ptr<Connection> connection = CurrentConnection(deadline);
    if (connection == nullptr) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    for (EDataFlow flow : {eRender, eCapture}) {
      EndpointInfo info;
      switch (pulse::FindEndpoint(*connection, flow, name, &info, deadline)) {
        case QueryResult::kOk:
          *endpoint =
              std::make_shared<PulseEndpoint>(std::move(connection), std::move(info), false);
          return S_OK;
        case QueryResult::kNotFound:
          break;
        case QueryResult::kFailed:
          return AUDCLNT_E_SERVICE_NOT_RUNNING;
      }
    }
    return E_NOTFOUND;
  }

 private:
  // The connection in use while anything holds it, else a new one: the backend itself keeps
  // none, so that the main-loop thread ends with the last object made on it.
  std::shared_ptr<Connection> CurrentConnection(Deadline deadline) {
    return source_->Get(deadline, nullptr);
  }

  const std::shared_ptr<ConnectionSource> source_;
};

// One for the process: the session volumes it keeps outlive enumerators and connections.
std::shared_ptr<ConnectionSource> ProcessConnectionSource() {
  static const std::shared_ptr<ConnectionSource> source = std::make_shared<ConnectionSource>();
  return source;
}

}  // namespace

std::shared_ptr<AudioBackend> CreatePulseBackend(std::string* error) {
  std::shared_ptr<ConnectionSource> source = ProcessConnectionSource();
  // A server must answer now; the connection itself ends with this call unless something
  // holds it, and comes back with the first endpoint asked for.
  if (source->Get(Clock::now() + kCreateTimeout, error) == nullptr) {
    return nullptr;
  }
  return std::make_shared<PulseBackend>(std::move(source));
}

}  // namespace sonavel::platform::pulse
