/*
 * Presents one endpoint as a device object: callers read its id, state and properties, or activate
 * an interface on it. The object holds no device state of its own and reads the shared Endpoint
 * each time, so several device objects for one endpoint agree. Mutable state is read under the
 * engine lock.
 */
#include "platform/sim/com_object.h"
#include "platform/sim/engine_core.h"
#include "platform/sim/objects.h"
#include "platform/sim/wide_text.h"

namespace sonavel::platform::sim {
namespace {

class SimDevice final : public ComObject<IMMDevice> {
 public:
  explicit SimDevice(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

  HRESULT Activate(InterfaceId iid, DWORD /*clsCtx*/, void* /*activationParams*/,
                   void** out) override {
    // The interface name is passed along so that a fault can be tied to one kind of activation.
    if (HRESULT hr = InjectedFault("IMMDevice::Activate", endpoint_.get(), InterfaceName(iid));
        hr) {
      return hr;
    }
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    {
      // The lock covers just this check and is released before the object is created. The endpoint
      // may change state in between, which is why the audio client checks validity again when its
      // stream is used.
      std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
      if (!endpoint_->Active()) {
        return AUDCLNT_E_DEVICE_INVALIDATED;
      }
    }
    switch (iid) {
      case InterfaceId::kAudioClient:
        *out = NewAudioClient(endpoint_);
        break;
      case InterfaceId::kAudioEndpointVolume:
        *out = NewEndpointVolume(endpoint_);
        break;
      case InterfaceId::kAudioSessionManager:
        *out = NewSessionManager(endpoint_);
        break;
      // The capture client, render client and clock have names below but cannot be activated here;
      // they are services that come from an initialised audio client through GetService.
      default:
        return E_NOINTERFACE;
    }
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // Unlike Activate, this does not ask for an active endpoint, so properties can be read from one
  // that is disabled or unplugged.
  HRESULT OpenPropertyStore(DWORD /*access*/, IPropertyStore** store) override {
    if (HRESULT hr = InjectedFault("IMMDevice::OpenPropertyStore", endpoint_.get()); hr) {
      return hr;
    }
    if (store == nullptr) {
      return E_POINTER;
    }
    *store = NewPropertyStore(endpoint_);
    return *store != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // The caller gets its own copy of the id and, as usual for this interface, frees it with
  // CoTaskMemFree.
  HRESULT GetId(LPWSTR* id) override {
    if (HRESULT hr = InjectedFault("IMMDevice::GetId", endpoint_.get()); hr) {
      return hr;
    }
    if (id == nullptr) {
      return E_POINTER;
    }
    *id = CoTaskCopy(endpoint_->wideId);
    return *id != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT GetState(DWORD* state) override {
    if (HRESULT hr = InjectedFault("IMMDevice::GetState", endpoint_.get()); hr) {
      return hr;
    }
    if (state == nullptr) {
      return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
    *state = endpoint_->state;
    return S_OK;
  }

 private:
  // Shared ownership keeps the endpoint's data readable through this object even after the engine
  // has removed it from its list.
  const std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace

// Returns null when memory runs out; the callers turn that into E_OUTOFMEMORY.
IMMDevice* NewDevice(std::shared_ptr<Endpoint> endpoint) {
  return new (std::nothrow) SimDevice(std::move(endpoint));
}

// With no default case, compilers can warn when an id is added without a name; a value outside the
// enum gives "?".
const char* InterfaceName(InterfaceId iid) {
  switch (iid) {
    case InterfaceId::kAudioClient:
      return "IAudioClient";
    case InterfaceId::kAudioEndpointVolume:
      return "IAudioEndpointVolume";
    case InterfaceId::kAudioSessionManager:
      return "IAudioSessionManager";
    case InterfaceId::kAudioCaptureClient:
      return "IAudioCaptureClient";
    case InterfaceId::kAudioRenderClient:
      return "IAudioRenderClient";
    case InterfaceId::kAudioClock:
      return "IAudioClock";
  }
  return "?";
}

}  // namespace sonavel::platform::sim
