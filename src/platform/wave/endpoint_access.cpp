/*
 * Lists, opens and activates audio endpoints through the Core Audio device enumerator. No state is
 * kept between calls: each lookup creates its own enumerator and releases it before returning, so
 * an index refers to the active endpoints at that moment and can go stale when devices come or go.
 * The usual path is to choose an index or the default, open the device, activate an audio client
 * on it, and ask that client for its render or capture service. Interfaces handed out through the
 * output parameters belong to the caller, who must release them.
 */
#include "platform/wave/endpoint_access.h"

namespace sonavel {
namespace platform {
namespace wave {
namespace {

HRESULT CreateEnumerator(IMMDeviceEnumerator** enumerator) {
  return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                          reinterpret_cast<void**>(enumerator));
}

// Gives an empty string when the id cannot be read. GetId allocates the text for the caller, so it
// is copied and then freed; CoTaskMemFree accepts null.
std::wstring ReadId(IMMDevice* device) {
  LPWSTR id = nullptr;
  std::wstring text;
  if (SUCCEEDED(device->GetId(&id)) && id != nullptr) {
    text = id;
  }
  CoTaskMemFree(id);
  return text;
}

std::wstring ReadName(IMMDevice* device) {
  IPropertyStore* store = nullptr;
  std::wstring text;
  if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store)) && store != nullptr) {
    // Initialised before use so that PropVariantClear is valid even when GetValue fails. The clear
    // frees the string, which is why the name is copied first.
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
        value.pwszVal != nullptr) {
      text = value.pwszVal;
    }
    PropVariantClear(&value);
  }
  ReleaseAndClear(&store);
  return text;
}

HRESULT ActiveCollection(EDataFlow flow, IMMDeviceCollection** collection) {
  IMMDeviceEnumerator* enumerator = nullptr;
  HRESULT hr = CreateEnumerator(&enumerator);
  if (SUCCEEDED(hr)) {
    hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection);
  }
  // The collection holds its own reference and outlives the enumerator.
  ReleaseAndClear(&enumerator);
  return hr;
}

}  // namespace

// True with an empty list means no active endpoint was found; false means the collection itself
// could not be obtained.
bool ListActiveEndpoints(EDataFlow flow, std::vector<EndpointInfo>* endpoints) {
  endpoints->clear();
  IMMDeviceCollection* collection = nullptr;
  if (FAILED(ActiveCollection(flow, &collection))) {
    return false;
  }
  // Stays zero if GetCount fails, which then yields an empty list.
  UINT count = 0;
  collection->GetCount(&count);
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* device = nullptr;
    if (SUCCEEDED(collection->Item(i, &device)) && device != nullptr) {
      endpoints->push_back({ReadId(device), ReadName(device)});
    }
    ReleaseAndClear(&device);
  }
  ReleaseAndClear(&collection);
  return true;
}

HRESULT OpenEndpoint(EDataFlow flow, int index, ERole role, IMMDevice** device) {
  *device = nullptr;
  // A negative index selects the default endpoint for the role; otherwise the role is ignored. An
  // index past the end is left to Item, whose error is returned.
  if (index < 0) {
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CreateEnumerator(&enumerator);
    if (SUCCEEDED(hr)) {
      hr = enumerator->GetDefaultAudioEndpoint(flow, role, device);
    }
    ReleaseAndClear(&enumerator);
    return hr;
  }
  IMMDeviceCollection* collection = nullptr;
  HRESULT hr = ActiveCollection(flow, &collection);
  if (SUCCEEDED(hr)) {
    hr = collection->Item(static_cast<UINT>(index), device);
  }
  ReleaseAndClear(&collection);
  return hr;
}

// Compares ids, because the default device and the listed one are separate objects obtained from
// separate enumerators. *index is written only on success.
bool DefaultEndpointIndex(EDataFlow flow, ERole role, int* index) {
  IMMDevice* device = nullptr;
  if (FAILED(OpenEndpoint(flow, -1, role, &device)) || device == nullptr) {
    return false;
  }
  const std::wstring id = ReadId(device);
  ReleaseAndClear(&device);
  std::vector<EndpointInfo> endpoints;
  // The result can be ignored: a failed listing leaves the vector empty, so the search ends in
  // false.
  ListActiveEndpoints(flow, &endpoints);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (endpoints[i].id == id) {
      *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

HRESULT ActivateAudioClient(IMMDevice* device, IAudioClient** client) {
  return device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client));
}

// GetService needs a client that has been initialised, here on a render endpoint.
HRESULT GetRenderClient(IAudioClient* client, IAudioRenderClient** render) {
  return client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(render));
}

// Also needs an initialised client, opened for capture or for loopback.
HRESULT GetCaptureClient(IAudioClient* client, IAudioCaptureClient** capture) {
  return client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(capture));
}

// Activated on the device itself, so no audio client or stream is needed.
HRESULT ActivateEndpointVolume(IMMDevice* device, IAudioEndpointVolume** volume) {
  return device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(volume));
}

}  // namespace wave
}  // namespace platform
}  // namespace sonavel
