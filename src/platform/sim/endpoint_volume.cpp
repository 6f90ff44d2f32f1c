/*
 * Implements the volume control of an endpoint as a COM object over state held in the shared
 * Endpoint, so two controls on one endpoint see each other's changes. A call first asks for an
 * injected fault, then checks its arguments, then takes the engine lock and tests whether the
 * endpoint is still the one the control was made for. Only then does it read or write. Simple
 * getters share this sequence through Read; setters and getters with several results spell it out.
 */
#include <cmath>

#include "platform/sim/com_object.h"
#include "platform/sim/engine_core.h"
#include "platform/sim/objects.h"

namespace sonavel::platform::sim {
namespace {

using Lock = std::lock_guard<std::mutex>;

// The endpoint's master level and mute, shared by every control on the endpoint. They are kept
// and reported; the engine does not scale the audio by them.
class SimEndpointVolume final : public ComObject<IAudioEndpointVolume> {
 public:
  // The generation is read through endpoint_, since the parameter has already been moved from.
  // This relies on endpoint_ being declared before generation_.
  explicit SimEndpointVolume(std::shared_ptr<Endpoint> endpoint)
      : endpoint_(std::move(endpoint)), generation_(Generation(*endpoint_)) {}

  HRESULT GetChannelCount(UINT* channelCount) override {
    return Read("IAudioEndpointVolume::GetChannelCount", channelCount, [this](UINT* out) {
      // A configured count of 0 means the mix format's channel count.
      const UINT configured = endpoint_->config.volume.channels;
      *out = configured != 0 ? configured : endpoint_->MixChannels();
    });
  }

  HRESULT SetMasterVolumeLevelScalar(float level, const GUID* /*eventContext*/) override {
    if (HRESULT hr =
            InjectedFault("IAudioEndpointVolume::SetMasterVolumeLevelScalar", endpoint_.get());
        hr) {
      return hr;
    }
    // Written as a negation so that NaN is refused too.
    if (!(level >= 0.0f && level <= 1.0f)) {
      return E_INVALIDARG;
    }
    Lock lock(EngineCore::Instance().mutex);
    if (!ClientValid(*endpoint_, generation_)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // Kept as given, not rounded to a step; GetVolumeStepInfo works out the nearest step when
    // asked.
    endpoint_->volumeLevel = level;
    return S_OK;
  }

  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    return Read("IAudioEndpointVolume::GetMasterVolumeLevelScalar", level,
                [this](float* out) { *out = endpoint_->volumeLevel; });
  }

  HRESULT SetMute(bool mute, const GUID* /*eventContext*/) override {
    if (HRESULT hr = InjectedFault("IAudioEndpointVolume::SetMute", endpoint_.get()); hr) {
      return hr;
    }
    Lock lock(EngineCore::Instance().mutex);
    if (!ClientValid(*endpoint_, generation_)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // The platform answers S_FALSE when nothing changes.
    const bool changed = endpoint_->volumeMute != mute;
    endpoint_->volumeMute = mute;
    return changed ? S_OK : S_FALSE;
  }

  HRESULT GetMute(bool* mute) override {
    return Read("IAudioEndpointVolume::GetMute", mute,
                [this](bool* out) { *out = endpoint_->volumeMute; });
  }

  HRESULT GetVolumeStepInfo(UINT* step, UINT* stepCount) override {
    if (HRESULT hr = InjectedFault("IAudioEndpointVolume::GetVolumeStepInfo", endpoint_.get());
        hr) {
      return hr;
    }
    if (step == nullptr || stepCount == nullptr) {
      return E_POINTER;
    }
    Lock lock(EngineCore::Instance().mutex);
    if (!ClientValid(*endpoint_, generation_)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // Steps run from 0 to count - 1: with 101 steps, a level of 0.75 is step 75.
    const UINT count = endpoint_->config.volume.stepCount;
    *stepCount = count;
    *step = static_cast<UINT>(std::lround(endpoint_->volumeLevel * (count - 1)));
    return S_OK;
  }

  HRESULT GetVolumeRange(float* minDb, float* maxDb, float* incrementDb) override {
    if (HRESULT hr = InjectedFault("IAudioEndpointVolume::GetVolumeRange", endpoint_.get()); hr) {
      return hr;
    }
    if (minDb == nullptr || maxDb == nullptr || incrementDb == nullptr) {
      return E_POINTER;
    }
    // The range is constant; the lock is for the validity check, which depends on changing state.
    Lock lock(EngineCore::Instance().mutex);
    if (!ClientValid(*endpoint_, generation_)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    const VolumeConfig& volume = endpoint_->config.volume;
    *minDb = volume.minDb;
    *maxDb = volume.maxDb;
    *incrementDb = volume.incrementDb;
    return S_OK;
  }

  HRESULT QueryHardwareSupport(DWORD* hardwareSupportMask) override {
    return Read("IAudioEndpointVolume::QueryHardwareSupport", hardwareSupportMask,
                [this](DWORD* out) { *out = endpoint_->config.volume.hardwareSupport; });
  }

 private:
  // Takes the engine lock, which is not recursive, so a control must not be constructed by a
  // caller that holds it.
  static uint64_t Generation(const Endpoint& endpoint) {
    Lock lock(EngineCore::Instance().mutex);
    return endpoint.generation;
  }

  // The getter runs under the lock after all checks, so on failure the output stays untouched.
  template <class T, class Get>
  HRESULT Read(const char* operation, T* out, Get get) {
    if (HRESULT hr = InjectedFault(operation, endpoint_.get()); hr) {
      return hr;
    }
    if (out == nullptr) {
      return E_POINTER;
    }
    Lock lock(EngineCore::Instance().mutex);
    if (!ClientValid(*endpoint_, generation_)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    get(out);
    return S_OK;
  }

  const std::shared_ptr<Endpoint> endpoint_;
  // Fixed at construction: a control does not recover when its endpoint becomes active again, and
  // a new one is needed.
  const uint64_t generation_;
};

}  // namespace

// Returns null when memory runs out. Call it without the engine lock, because the constructor
// takes it.
IAudioEndpointVolume* NewEndpointVolume(std::shared_ptr<Endpoint> endpoint) {
  return new (std::nothrow) SimEndpointVolume(std::move(endpoint));
}

}  // namespace sonavel::platform::sim
