/*
 * Presents a sink or source as a Core Audio device object. An endpoint keeps the connection and
 * the details it was created with, but asks the server again by name when it is activated or its
 * state is read, so those answers reflect the device as it is now. Its id and friendly name come
 * from the stored details and need no server call.
 */
#include "platform/pulse/pulse_endpoint.h"

#include <utility>

#include "platform/pulse/pulse_audio_client.h"
#include "platform/pulse/pulse_com_object.h"
#include "platform/pulse/pulse_endpoint_volume.h"
#include "platform/pulse/pulse_session_volume.h"
#include "platform/pulse/pulse_text.h"

namespace sonavel::platform::pulse {
namespace {

// Sharing ownership of the connection keeps the main-loop thread running as long as the endpoint
// exists.
class Endpoint final : public ComObject<IMMDevice> {
 public:
  Endpoint(std::shared_ptr<Connection> connection, EndpointInfo endpoint)
      : connection_(std::move(connection)), endpoint_(std::move(endpoint)) {}

  HRESULT Activate(InterfaceId iid, DWORD, void*, void** out) override {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = nullptr;
    if (iid != InterfaceId::kAudioClient && iid != InterfaceId::kAudioEndpointVolume &&
        iid != InterfaceId::kAudioSessionManager) {
      return E_NOINTERFACE;
    }
    // A device that left the server (or a server that went away) activates nothing.
    EndpointInfo device;
    // A timeout counts as a missing device here. The audio client gets the fresh details found by
    // this lookup, while the volume and session objects get just flow and name.
    if (FindEndpoint(*connection_, endpoint_.flow, endpoint_.name, &device, CallDeadline()) !=
        QueryResult::kOk) {
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    switch (iid) {
      case InterfaceId::kAudioClient:
        *out = static_cast<IAudioClient*>(NewAudioClient(connection_, std::move(device)));
        break;
      case InterfaceId::kAudioEndpointVolume:
        *out = static_cast<IAudioEndpointVolume*>(
            NewEndpointVolume(connection_, endpoint_.flow, endpoint_.name));
        break;
      // Only the session manager can get here, as other interface ids were refused above.
      default:
        *out = static_cast<IAudioSessionManager*>(
            NewSessionManager(connection_, endpoint_.flow, endpoint_.name));
        break;
    }
    return S_OK;
  }

  HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) override {
    if (store == nullptr) {
      return E_POINTER;
    }
    *store = nullptr;
    if (access != STGM_READ) {
      return E_INVALIDARG;  // the names belong to the server
    }
    *store = NewPropertyStore(endpoint_.description);
    return S_OK;
  }

  HRESULT GetId(LPWSTR* id) override {
    if (id == nullptr) {
      return E_POINTER;
    }
    *id = NewWideString(endpoint_.name);
    return *id != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // Succeeds for any non-null pointer: a lookup that fails, even by timeout, is reported as not
  // present rather than as an error.
  HRESULT GetState(DWORD* state) override {
    if (state == nullptr) {
      return E_POINTER;
    }
    EndpointInfo device;
    *state = FindEndpoint(*connection_, endpoint_.flow, endpoint_.name, &device, CallDeadline()) ==
                     QueryResult::kOk
                 ? device.state
                 : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

 private:
  const std::shared_ptr<Connection> connection_;
  const EndpointInfo endpoint_;
};

// Holds its own copy of the description, so it works without the endpoint or the server. Both
// supported keys return the same text.
class PropertyStore final : public ComObject<IPropertyStore> {
 public:
  explicit PropertyStore(std::string description) : description_(std::move(description)) {}

  HRESULT GetValue(PropertyKey key, PROPVARIANT* value) override {
    if (value == nullptr) {
      return E_POINTER;
    }
    PropVariantInit(value);
    if (key != PropertyKey::kDeviceFriendlyName && key != PropertyKey::kDeviceDescription) {
      return S_OK;  // no such property: an empty value
    }
    value->pwszVal = NewWideString(description_);
    if (value->pwszVal == nullptr) {
      return E_OUTOFMEMORY;
    }
    // The type is set only once the string exists. After a failed allocation the value still reads
    // as empty, so clearing it frees nothing.
    value->vt = VT_LPWSTR;
    return S_OK;
  }

 private:
  const std::string description_;
};

}  // namespace

IMMDevice* NewEndpoint(std::shared_ptr<Connection> connection, EndpointInfo endpoint) {
  return new Endpoint(std::move(connection), std::move(endpoint));
}

IPropertyStore* NewPropertyStore(std::string description) {
  return new PropertyStore(std::move(description));
}

}  // namespace sonavel::platform::pulse
