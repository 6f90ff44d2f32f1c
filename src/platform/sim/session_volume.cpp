// The session manager and the simple volume of the endpoint's default session.
#include "platform/sim/com_object.h"
#include "platform/sim/engine_core.h"
#include "platform/sim/objects.h"

namespace sonavel::platform::sim {
namespace {

using Lock = std::lock_guard<std::mutex>;

// Takes the engine lock itself, so it must not be called with that lock held: the mutex is not
// recursive.
uint64_t Generation(const Endpoint& endpoint) {
  Lock lock(EngineCore::Instance().mutex);
  return endpoint.generation;
}

// Kept and reported; the engine does not scale the audio by it.
class SimSimpleAudioVolume final : public ComObject<ISimpleAudioVolume> {
 public:
  explicit SimSimpleAudioVolume(std::shared_ptr<Endpoint> endpoint)
      : endpoint_(std::move(endpoint)), generation_(Generation(*endpoint_)) {}

  HRESULT SetMasterVolume(float level, const GUID* /*eventContext*/) override {
    // Injected faults come before argument and validity checks. Any nonzero result is returned,
    // including success codes such as S_FALSE.
    if (HRESULT hr = InjectedFault("ISimpleAudioVolume::SetMasterVolume", endpoint_.get()); hr) {
      return hr;
    }
    // Written as a negated range so that NaN is refused too.
    if (!(level >= 0.0f && level <= 1.0f)) {
      return E_INVALIDARG;
    }
    Lock lock(EngineCore::Instance().mutex);
    if (!ClientValid(*endpoint_, generation_)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // The level lives on the endpoint, so every volume object of that endpoint reads the same
    // value.
    endpoint_->sessionLevel = level;
    return S_OK;
  }

  HRESULT GetMasterVolume(float* level) override {
    if (HRESULT hr = InjectedFault("ISimpleAudioVolume::GetMasterVolume", endpoint_.get()); hr) {
      return hr;
    }
    if (level == nullptr) {
      return E_POINTER;
    }
    Lock lock(EngineCore::Instance().mutex);
    if (!ClientValid(*endpoint_, generation_)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    *level = endpoint_->sessionLevel;
    return S_OK;
  }

  HRESULT SetMute(bool mute, const GUID* /*eventContext*/) override {
    if (HRESULT hr = InjectedFault("ISimpleAudioVolume::SetMute", endpoint_.get()); hr) {
      return hr;
    }
    Lock lock(EngineCore::Instance().mutex);
    if (!ClientValid(*endpoint_, generation_)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    // The level is left alone, so unmuting brings back the earlier one.
    endpoint_->sessionMute = mute;
    return S_OK;
  }

  HRESULT GetMute(bool* mute) override {
    if (HRESULT hr = InjectedFault("ISimpleAudioVolume::GetMute", endpoint_.get()); hr) {
      return hr;
    }
    if (mute == nullptr) {
      return E_POINTER;
    }
    Lock lock(EngineCore::Instance().mutex);
    if (!ClientValid(*endpoint_, generation_)) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    *mute = endpoint_->sessionMute;
    return S_OK;
  }

 private:
  const std::shared_ptr<Endpoint> endpoint_;
  const uint64_t generation_;
};

// Hands out volume objects for its endpoint, as long as that endpoint is still in the generation
// the manager was made in.
class SimSessionManager final : public ComObject<IAudioSessionManager> {
 public:
  explicit SimSessionManager(std::shared_ptr<Endpoint> endpoint)
      : endpoint_(std::move(endpoint)), generation_(Generation(*endpoint_)) {}

  HRESULT GetSimpleAudioVolume(const GUID* /*sessionGuid*/, bool /*crossProcess*/,
                               ISimpleAudioVolume** volume) override {
    if (HRESULT hr = InjectedFault("IAudioSessionManager::GetSimpleAudioVolume", endpoint_.get());
        hr) {
      return hr;
    }
    if (volume == nullptr) {
      return E_POINTER;
    }
    *volume = nullptr;
    {
      // The lock ends with this block because the constructor run by NewSimpleAudioVolume locks
      // the same mutex through Generation. Holding it across that call would deadlock.
      Lock lock(EngineCore::Instance().mutex);
      if (!ClientValid(*endpoint_, generation_)) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
      }
    }
    *volume = NewSimpleAudioVolume(endpoint_);
    // A failed allocation gives null rather than an exception, since the factory uses the nothrow
    // form of new.
    return *volume != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  const std::shared_ptr<Endpoint> endpoint_;
  const uint64_t generation_;
};

}  // namespace

// Returns null when memory runs out. The caller must not hold the engine lock, as the constructor
// takes it.
IAudioSessionManager* NewSessionManager(std::shared_ptr<Endpoint> endpoint) {
  return new (std::nothrow) SimSessionManager(std::move(endpoint));
}

ISimpleAudioVolume* NewSimpleAudioVolume(std::shared_ptr<Endpoint> endpoint) {
  return new (std::nothrow) SimSimpleAudioVolume(std::move(endpoint));
}

}  // namespace sonavel::platform::sim
