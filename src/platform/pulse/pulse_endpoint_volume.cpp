#include "platform/pulse/pulse_endpoint_volume.h"

#include <cmath>
#include <utility>

#include "platform/pulse/pulse_com_object.h"
#include "platform/pulse/pulse_devices.h"
#include "platform/pulse/pulse_volume_scale.h"

namespace sonavel::platform::pulse {
namespace {

struct Outcome {
  Connection* connection;
  bool success = false;
};

void OnDone(pa_context*, int success, void* userdata) {
  auto* outcome = static_cast<Outcome*>(userdata);
  outcome->success = success != 0;
  outcome->connection->Wake();
}

class EndpointVolume final : public ComObject<IAudioEndpointVolume> {
 public:
  EndpointVolume(std::shared_ptr<Connection> connection, EDataFlow flow, std::string endpoint)
      : connection_(std::move(connection)), flow_(flow), endpoint_(std::move(endpoint)) {}

  HRESULT GetChannelCount(UINT* channelCount) override {
    if (channelCount == nullptr) {
      return E_POINTER;
    }
    EndpointInfo device;
    const HRESULT result = Read(&device);
    if (SUCCEEDED(result)) {
      *channelCount = device.volume.channels;
    }
    return result;
  }

  HRESULT SetMasterVolumeLevelScalar(float level, const GUID*) override {
    if (!IsValidLevel(level)) {
      return E_INVALIDARG;
    }
    EndpointInfo device;
    const HRESULT result = Read(&device);
    if (FAILED(result)) {
      return result;
    }
    // Scaling keeps the balance between the channels.
    pa_cvolume volume = device.volume;
    const pa_volume_t target = VolumeFromLevel(level);
    if (Pulse().pa_cvolume_max(&volume) == PA_VOLUME_MUTED) {
      Pulse().pa_cvolume_set(&volume, volume.channels, target);
    } else {
      Pulse().pa_cvolume_scale(&volume, target);
    }
    return Change([&](pa_context* context, Outcome* outcome) {
      return flow_ == eRender ? Pulse().pa_context_set_sink_volume_by_name(
                                    context, endpoint_.c_str(), &volume, &OnDone, outcome)
                              : Pulse().pa_context_set_source_volume_by_name(
                                    context, endpoint_.c_str(), &volume, &OnDone, outcome);
    });
  }

  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    if (level == nullptr) {
      return E_POINTER;
    }
    EndpointInfo device;
    const HRESULT result = Read(&device);
    if (SUCCEEDED(result)) {
      *level = LevelFromVolume(Pulse().pa_cvolume_max(&device.volume));
    }
    return result;
  }

  HRESULT SetMute(bool mute, const GUID*) override {
    return Change([&](pa_context* context, Outcome* outcome) {
      return flow_ == eRender ? Pulse().pa_context_set_sink_mute_by_name(context, endpoint_.c_str(),
                                                                         mute, &OnDone, outcome)
                              : Pulse().pa_context_set_source_mute_by_name(
                                    context, endpoint_.c_str(), mute, &OnDone, outcome);
    });
  }

  HRESULT GetMute(bool* mute) override {
    if (mute == nullptr) {
      return E_POINTER;
    }
    EndpointInfo device;
    const HRESULT result = Read(&device);
    if (SUCCEEDED(result)) {
      *mute = device.mute;
    }
    return result;
  }

  HRESULT GetVolumeStepInfo(UINT* step, UINT* stepCount) override {
    if (step == nullptr || stepCount == nullptr) {
      return E_POINTER;
    }
    float level = 0.0f;
    const HRESULT result = GetMasterVolumeLevelScalar(&level);
    if (SUCCEEDED(result)) {
      *step = static_cast<UINT>(std::lround(level * (kVolumeStepCount - 1)));
      *stepCount = kVolumeStepCount;
    }
    return result;
  }

  // The levels of the steps in decibels: the first step above silence to 100%, in as many
  // increments as there are steps between them.
  HRESULT GetVolumeRange(float* minDb, float* maxDb, float* incrementDb) override {
    if (minDb == nullptr || maxDb == nullptr || incrementDb == nullptr) {
      return E_POINTER;
    }
    const double lowest =
        Pulse().pa_sw_volume_to_dB(VolumeFromLevel(1.0f / (kVolumeStepCount - 1)));
    *minDb = static_cast<float>(lowest);
    *maxDb = 0.0f;
    *incrementDb = static_cast<float>(-lowest / (kVolumeStepCount - 1));
    return S_OK;
  }

  HRESULT QueryHardwareSupport(DWORD* hardwareSupportMask) override {
    if (hardwareSupportMask == nullptr) {
      return E_POINTER;
    }
    // The server's device volume is the endpoint's volume for every application.
    *hardwareSupportMask = ENDPOINT_HARDWARE_SUPPORT_VOLUME | ENDPOINT_HARDWARE_SUPPORT_MUTE;
    return S_OK;
  }

 private:
  HRESULT Read(EndpointInfo* device) {
    switch (FindEndpoint(*connection_, flow_, endpoint_, device, CallDeadline())) {
      case QueryResult::kOk:
        return S_OK;
      case QueryResult::kNotFound:
      case QueryResult::kFailed:
        break;
    }
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }

  template <class StartOperation>
  HRESULT Change(const StartOperation& start) {
    if (!connection_->Usable()) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    Outcome outcome{connection_.get()};
    Connection::Lock lock(*connection_);
    if (!connection_->Await(lock, start(connection_->context(), &outcome), CallDeadline()) ||
        !outcome.success) {
      // The device left, or the server did not answer.
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return S_OK;
  }

  const std::shared_ptr<Connection> connection_;
  const EDataFlow flow_;
  const std::string endpoint_;
};

}  // namespace

IAudioEndpointVolume* NewEndpointVolume(std::shared_ptr<Connection> connection, EDataFlow flow,
                                        std::string endpoint) {
  return new EndpointVolume(std::move(connection), flow, std::move(endpoint));
}

}  // namespace sonavel::platform::pulse
