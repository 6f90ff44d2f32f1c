// The device enumerator and the endpoint collections it hands out.
#include <utility>

#include "platform/core_audio/com_object.h"
#include "platform/core_audio/objects.h"

namespace sonavel {
namespace platform {
namespace {

// An ERole can carry any number a caller casts to it, so the three real roles are tested by name.
bool KnownRole(ERole role) {
  return role == eConsole || role == eMultimedia || role == eCommunications;
}

// Holds nothing but the backend: each query goes to it afresh, so a later call can see endpoints
// that an earlier one did not. Faults are looked up with a null endpoint, because none has been
// chosen when these calls begin.
class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  explicit DeviceEnumerator(std::shared_ptr<AudioBackend> backend) : backend_(std::move(backend)) {}

  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                               IMMDeviceCollection** devices) override {
    if (HRESULT hr =
            backend_->InjectedFault("IMMDeviceEnumerator::EnumAudioEndpoints", nullptr, nullptr);
        hr) {
      return hr;
    }
    if (devices == nullptr) {
      return E_POINTER;
    }
    *devices = nullptr;
    // The mask must name at least one state and no unknown bits. DEVICE_STATEMASK_ALL is 0xF, so
    // 0x1 passes, while 0x11 leaves 0x10 after the masking and is refused.
    if ((dataFlow != eRender && dataFlow != eCapture && dataFlow != eAll) || stateMask == 0 ||
        (stateMask & ~DEVICE_STATEMASK_ALL) != 0) {
      return E_INVALIDARG;
    }
    return Guarded([&]() -> HRESULT {
      EndpointList matching;
      if (HRESULT hr = backend_->Endpoints(dataFlow, stateMask, &matching); FAILED(hr)) {
        return hr;
      }
      *devices = NewDeviceCollection(backend_, std::move(matching));
      // A successful query that matched nothing still gives a collection, with a count of zero,
      // and S_OK.
      return *devices != nullptr ? S_OK : E_OUTOFMEMORY;
    });
  }

  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                    IMMDevice** endpoint) override {
    if (HRESULT hr = backend_->InjectedFault("IMMDeviceEnumerator::GetDefaultAudioEndpoint",
                                             nullptr, nullptr);
        hr) {
      return hr;
    }
    if (endpoint == nullptr) {
      return E_POINTER;
    }
    *endpoint = nullptr;
    // eAll is valid for listing but not here, because a default endpoint belongs to one direction.
    if ((dataFlow != eRender && dataFlow != eCapture) || !KnownRole(role)) {
      return E_INVALIDARG;
    }
    return Guarded([&]() -> HRESULT {
      std::shared_ptr<BackendEndpoint> found;
      // The backend's own failure code goes to the caller unchanged, with *endpoint already null.
      if (HRESULT hr = backend_->DefaultEndpoint(dataFlow, role, &found); FAILED(hr)) {
        return hr;
      }
      *endpoint = NewDevice(backend_, std::move(found));
      return *endpoint != nullptr ? S_OK : E_OUTOFMEMORY;
    });
  }

  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (HRESULT hr = backend_->InjectedFault("IMMDeviceEnumerator::GetDevice", nullptr, nullptr);
        hr) {
      return hr;
    }
    // Both pointers are checked before the identifier reaches FindEndpoint, so the backend is not
    // handed a null string by this call.
    if (id == nullptr || device == nullptr) {
      return E_POINTER;
    }
    *device = nullptr;
    return Guarded([&]() -> HRESULT {
      std::shared_ptr<BackendEndpoint> found;
      if (HRESULT hr = backend_->FindEndpoint(id, &found); FAILED(hr)) {
        return hr;
      }
      *device = NewDevice(backend_, std::move(found));
      return *device != nullptr ? S_OK : E_OUTOFMEMORY;
    });
  }

#ifdef _WIN32
  // The system's interface also offers endpoint notifications, which backends do not give (a
  // lost device reaches the device code as an invalidated stream).
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
    return E_NOTIMPL;
  }
#endif

 private:
  const std::shared_ptr<AudioBackend> backend_;
};

// A snapshot of the endpoints that matched, in the backend's order.
class DeviceCollection final : public ComObject<IMMDeviceCollection> {
 public:
  DeviceCollection(std::shared_ptr<AudioBackend> backend, EndpointList endpoints)
      : backend_(std::move(backend)), endpoints_(std::move(endpoints)) {}

  HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
    if (HRESULT hr = backend_->InjectedFault("IMMDeviceCollection::GetCount", nullptr, nullptr);
        hr) {
      return hr;
    }
    if (count == nullptr) {
      return E_POINTER;
    }
    *count = static_cast<UINT>(endpoints_.size());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
    // The endpoint is looked up before the fault check so that a fault can be tied to one device.
    // An index past the end gives null here and is reported only after the fault and pointer
    // checks: with two endpoints, index 2 ends in E_INVALIDARG.
    const BackendEndpoint* endpoint = index < endpoints_.size() ? endpoints_[index].get() : nullptr;
    if (HRESULT hr = backend_->InjectedFault("IMMDeviceCollection::Item", endpoint, nullptr); hr) {
      return hr;
    }
    if (device == nullptr) {
      return E_POINTER;
    }
    *device = nullptr;
    if (endpoint == nullptr) {
      return E_INVALIDARG;
    }
    *device = NewDevice(backend_, endpoints_[index]);
    // Each call creates a new device with its own reference for the caller. Asking twice for index
    // 0 gives two objects that share one endpoint.
    return *device != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  const std::shared_ptr<AudioBackend> backend_;
  // Being const, the list keeps GetCount and Item in agreement for the life of the collection: an
  // index below the count remains valid and keeps naming the same endpoint, even if that
  // endpoint's state changes meanwhile.
  const EndpointList endpoints_;
};

}  // namespace

IMMDeviceEnumerator* NewDeviceEnumerator(std::shared_ptr<AudioBackend> backend) {
  return NewObject<DeviceEnumerator>(std::move(backend));
}

IMMDeviceCollection* NewDeviceCollection(std::shared_ptr<AudioBackend> backend,
                                         EndpointList endpoints) {
  return NewObject<DeviceCollection>(std::move(backend), std::move(endpoints));
}

}  // namespace platform
}  // namespace sonavel
