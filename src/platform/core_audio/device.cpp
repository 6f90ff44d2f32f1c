// An endpoint (IMMDevice) and its read-only property store.
#include <utility>

#include "platform/core_audio/com_object.h"
#include "platform/core_audio/objects.h"

namespace sonavel {
namespace platform {
namespace {

// Keeps the endpoint as it was listed, not bound; binding waits for Activate. The backend and the
// endpoint are shared with the objects created here, so those objects stay usable after the caller
// releases the device.
class Device final : public ComObject<IMMDevice> {
 public:
  Device(std::shared_ptr<AudioBackend> backend, std::shared_ptr<BackendEndpoint> endpoint)
      : backend_(std::move(backend)), endpoint_(std::move(endpoint)) {}

  HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD /*clsCtx*/, PROPVARIANT* /*params*/,
                                     void** out) override {
    // The fault is asked for before the arguments are checked, so an injected result comes back
    // even when out is null, and out is then left untouched. The test is for nonzero, not FAILED,
    // so an injected success code such as S_FALSE also ends the call.
    if (HRESULT hr =
            backend_->InjectedFault("IMMDevice::Activate", endpoint_.get(), InterfaceName(iid));
        hr) {
      return hr;
    }
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    // Other interfaces are turned away before Bind, so a request that cannot succeed binds
    // nothing.
    if (iid != IID_IAudioClient && iid != IID_IAudioEndpointVolume &&
        iid != IID_IAudioSessionManager) {
      return E_NOINTERFACE;
    }
    return Guarded([&]() -> HRESULT {
      // The new object gets the endpoint that Bind returns, not endpoint_, because NewAudioClient
      // requires a bound one.
      std::shared_ptr<BackendEndpoint> bound;
      if (HRESULT hr = endpoint_->Bind(&bound); FAILED(hr)) {
        return hr;
      }
      // The last branch relies on the check above having left three identifiers. An interface
      // added there needs its own branch here, or the caller would get a session manager behind
      // the wrong interface pointer.
      if (iid == IID_IAudioClient) {
        *out = NewAudioClient(backend_, std::move(bound));
      } else if (iid == IID_IAudioEndpointVolume) {
        *out = NewEndpointVolume(backend_, std::move(bound));
      } else {
        *out = NewSessionManager(backend_, std::move(bound));
      }
      return *out != nullptr ? S_OK : E_OUTOFMEMORY;
    });
  }

  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override {
    if (HRESULT hr =
            backend_->InjectedFault("IMMDevice::OpenPropertyStore", endpoint_.get(), nullptr);
        hr) {
      return hr;
    }
    if (store == nullptr) {
      return E_POINTER;
    }
    *store = nullptr;
    // The comparison is exact: read access combined with any further mode bit is refused too.
    if (access != STGM_READ) {
      return E_INVALIDARG;  // the names belong to the system
    }
    *store = NewPropertyStore(backend_, endpoint_);
    // The store shares endpoint_ itself, so the names can be read without binding the endpoint.
    return *store != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
    if (HRESULT hr = backend_->InjectedFault("IMMDevice::GetId", endpoint_.get(), nullptr); hr) {
      return hr;
    }
    if (id == nullptr) {
      return E_POINTER;
    }
    *id = CoTaskMemCopy(endpoint_->Id());
    // Each call makes a fresh copy of the identifier, which belongs to the caller and does not
    // depend on the device's lifetime.
    return *id != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
    if (HRESULT hr = backend_->InjectedFault("IMMDevice::GetState", endpoint_.get(), nullptr); hr) {
      return hr;
    }
    if (state == nullptr) {
      return E_POINTER;
    }
    // The state is asked of the endpoint on each call and not remembered, so two calls on one
    // device may differ.
    return Guarded([&] {
      *state = endpoint_->State();
      return S_OK;
    });
  }

 private:
  const std::shared_ptr<AudioBackend> backend_;
  const std::shared_ptr<BackendEndpoint> endpoint_;
};

// The friendly name ("Speakers (Sonavel Virtual Audio)") and the description ("Speakers"). A
// missing value is VT_EMPTY, as the platform answers.
class PropertyStore final : public ComObject<IPropertyStore> {
 public:
  PropertyStore(std::shared_ptr<AudioBackend> backend, std::shared_ptr<BackendEndpoint> endpoint)
      : backend_(std::move(backend)), endpoint_(std::move(endpoint)) {}

  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
    if (HRESULT hr = backend_->InjectedFault("IPropertyStore::GetValue", endpoint_.get(), nullptr);
        hr) {
      return hr;
    }
    if (value == nullptr) {
      return E_POINTER;
    }
    // Overwrites the value without freeing what it held, so a caller reusing a PROPVARIANT must
    // clear it first. From here on, each early return leaves VT_EMPTY behind.
    PropVariantInit(value);
    const std::wstring* text = nullptr;
    if (key == PKEY_Device_FriendlyName) {
      text = &endpoint_->FriendlyName();
    } else if (key == PKEY_Device_DeviceDesc) {
      text = &endpoint_->Description();
    }
    // An unknown key and an empty text both succeed with VT_EMPTY, so callers must look at vt
    // before they read pwszVal.
    if (text == nullptr || text->empty()) {
      return S_OK;
    }
    value->pwszVal = CoTaskMemCopy(*text);
    if (value->pwszVal == nullptr) {
      return E_OUTOFMEMORY;
    }
    // The type is set only once the copy exists. If the allocation failed, the value stays
    // VT_EMPTY and PropVariantClear has no string to free.
    value->vt = VT_LPWSTR;
    return S_OK;
  }

#ifdef _WIN32
  // The rest of the system's interface: the keys the store holds a value for, and no writing
  // (the store is opened for reading only).
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    if (count == nullptr) {
      return E_POINTER;
    }
    *count = 0;
    for (const PROPERTYKEY* key : kKeys) {
      *count += Holds(*key) ? 1 : 0;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
    if (key == nullptr) {
      return E_POINTER;
    }
    // The index counts held keys only, since && skips the decrement for a key without a value.
    // With just a description, index 0 passes over the friendly name and yields
    // PKEY_Device_DeviceDesc; index 1 is used up there, the loop ends and the result is
    // E_INVALIDARG.
    for (const PROPERTYKEY* held : kKeys) {
      if (Holds(*held) && index-- == 0) {
        *key = *held;
        return S_OK;
      }
    }
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override {
    return STG_E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE Commit() override {
    return STG_E_ACCESSDENIED;
  }
#endif

 private:
#ifdef _WIN32
  // The order here is the order in which GetAt numbers the keys.
  static constexpr const PROPERTYKEY* kKeys[] = {&PKEY_Device_FriendlyName,
                                                 &PKEY_Device_DeviceDesc};
  // Valid for the keys in kKeys only: anything but the friendly name is answered as if it were the
  // description. GetCount and GetAt both rely on it, which keeps their numbers in step.
  bool Holds(const PROPERTYKEY& key) const {
    return key == PKEY_Device_FriendlyName ? !endpoint_->FriendlyName().empty()
                                           : !endpoint_->Description().empty();
  }
#endif

  const std::shared_ptr<AudioBackend> backend_;
  const std::shared_ptr<BackendEndpoint> endpoint_;
};

}  // namespace

IMMDevice* NewDevice(std::shared_ptr<AudioBackend> backend,
                     std::shared_ptr<BackendEndpoint> endpoint) {
  return NewObject<Device>(std::move(backend), std::move(endpoint));
}

IPropertyStore* NewPropertyStore(std::shared_ptr<AudioBackend> backend,
                                 std::shared_ptr<BackendEndpoint> endpoint) {
  return NewObject<PropertyStore>(std::move(backend), std::move(endpoint));
}

const char* InterfaceName(REFIID iid) {
  struct Named {
    const IID* iid;
    const char* name;
  };
  static const Named kNames[] = {
      {&IID_IAudioClient, "IAudioClient"},
      {&IID_IAudioEndpointVolume, "IAudioEndpointVolume"},
      {&IID_IAudioSessionManager, "IAudioSessionManager"},
      {&IID_IAudioCaptureClient, "IAudioCaptureClient"},
      {&IID_IAudioRenderClient, "IAudioRenderClient"},
      {&IID_IAudioClock, "IAudioClock"},
  };
  for (const Named& named : kNames) {
    if (*named.iid == iid) {
      return named.name;
    }
  }
  // Activate asks for the name before it checks the identifier, so unsupported ones arrive here.
  // The text keeps them apart from calls that involve no interface, which pass null to
  // InjectedFault.
  return "?";
}

}  // namespace platform
}  // namespace sonavel
