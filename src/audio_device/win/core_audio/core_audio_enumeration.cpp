// Endpoint lists, names and ids, default endpoints, selection of the render and capture
// endpoints, and the endpoint dump written at initialisation.
#include <cstring>
#include <cwchar>

#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Keeps one list of active endpoints per direction and resolves names, ids and indexes against it.
// Counting and selecting refresh the list first, so an index has meaning only relative to the
// latest refresh. Selection stores an endpoint together with a note of whether it was picked by
// index or by default role, which the echo canceller setup later uses to find its device
// positions. Public entry points take the critical section, while the underscore helpers for
// lists, names and ids rely on their caller for it. The endpoint dump works on a separate,
// temporary list and leaves the stored ones alone.
constexpr int kWideNameSize = 260;
// Stands in for a name or id that could not be read, so callers of _GetDeviceName and _GetDeviceID
// still receive a terminated text.
constexpr wchar_t kDeviceNotAvailable[] = L"<Device not available>";

// Windows keeps a separate default endpoint per role, so the two device types can lead to
// different hardware.
ERole RoleFor(WindowsDeviceType device) {
  return device == kDefaultDevice ? eConsole : eCommunications;
}

// Copies a wide string, cut to `size` characters including the terminator.
void CopyWide(wchar_t* buffer, int size, const wchar_t* text) {
  if (size <= 0) {
    return;
  }
  // wcsncpy adds no terminator when the text fills the space, hence the explicit one after it.
  // With a size of 260, at most 259 characters are kept.
  wcsncpy(buffer, text, static_cast<size_t>(size - 1));
  buffer[size - 1] = L'\0';
}

}  // namespace

int32_t AudioDeviceWindowsCore::_RefreshDeviceList(EDataFlow dataFlow) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_RefreshDeviceList");
  return _StoreDeviceList(dataFlow,
                          dataFlow == eRender ? &_ptrRenderCollection : &_ptrCaptureCollection);
}

// Lists active endpoints only. The new collection is fetched into a local first, so a failed
// enumeration leaves the previous list in its slot.
int32_t AudioDeviceWindowsCore::_StoreDeviceList(EDataFlow dataFlow, IMMDeviceCollection** slot) {
  if (_ptrEnumerator == nullptr) {
    _TraceCOMError(E_POINTER);
    return -1;
  }
  IMMDeviceCollection* collection = nullptr;
  const HRESULT hr = _ptrEnumerator->EnumAudioEndpoints(dataFlow, DEVICE_STATE_ACTIVE, &collection);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    SafeRelease(&collection);
    return -1;
  }
  SafeRelease(slot);
  *slot = collection;
  return 0;
}

int16_t AudioDeviceWindowsCore::_DeviceListCount(EDataFlow dataFlow) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_DeviceListCount");
  return _CollectionCount(_ListFor(dataFlow));
}

// Separates the two unhappy cases: no list at all counts as 0 devices, while a list that cannot be
// counted gives -1.
int16_t AudioDeviceWindowsCore::_CollectionCount(IMMDeviceCollection* collection) {
  if (collection == nullptr) {
    return 0;
  }
  UINT count = 0;
  const HRESULT hr = collection->GetCount(&count);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  return static_cast<int16_t>(count);
}

IMMDeviceCollection* AudioDeviceWindowsCore::_ListFor(EDataFlow dataFlow) const {
  return (dataFlow == eRender && _ptrRenderCollection != nullptr) ? _ptrRenderCollection
                                                                  : _ptrCaptureCollection;
}

// Success hands the caller a reference that it must release. The index is not checked here;
// IMMDeviceCollection::Item rejects one beyond the end of the list, and that comes back as -1.
int32_t AudioDeviceWindowsCore::_GetListDevice(EDataFlow dataFlow, int index, IMMDevice** device) {
  IMMDeviceCollection* collection = _ListFor(dataFlow);
  if (collection == nullptr) {
    _TraceCOMError(E_POINTER);
    return -1;
  }
  const HRESULT hr = collection->Item(static_cast<UINT>(index), device);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    SafeRelease(device);
    return -1;
  }
  return 0;
}

// A result of -1 means that the endpoint lookup failed and the buffer was not touched. Once an
// endpoint is found the result is 0, even if its name is unreadable and the placeholder was
// written.
int32_t AudioDeviceWindowsCore::_GetListDeviceName(EDataFlow dataFlow, int index, wchar_t* buffer,
                                                   int size) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_GetListDeviceName");
  IMMDevice* device = nullptr;
  if (_GetListDevice(dataFlow, index, &device) == -1) {
    return -1;
  }
  const int32_t result = _GetDeviceName(device, buffer, size);
  SafeRelease(&device);
  return result;
}

// Follows the same contract as _GetListDeviceName, with the endpoint id as the text.
int32_t AudioDeviceWindowsCore::_GetListDeviceID(EDataFlow dataFlow, int index, wchar_t* buffer,
                                                 int size) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_GetListDeviceID");
  IMMDevice* device = nullptr;
  if (_GetListDevice(dataFlow, index, &device) == -1) {
    return -1;
  }
  const int32_t result = _GetDeviceID(device, buffer, size);
  SafeRelease(&device);
  return result;
}

// Asks the enumerator directly, so the stored lists need not be loaded. It fails when the system
// has no endpoint for this direction and role. On success the caller owns the returned reference.
int32_t AudioDeviceWindowsCore::_GetDefaultDevice(EDataFlow dataFlow, ERole role,
                                                  IMMDevice** device) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_GetDefaultDevice");
  if (_ptrEnumerator == nullptr) {
    _TraceCOMError(E_POINTER);
    return -1;
  }
  const HRESULT hr = _ptrEnumerator->GetDefaultAudioEndpoint(dataFlow, role, device);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    SafeRelease(device);
    return -1;
  }
  return 0;
}

// Leaves the buffer as it was when there is no default endpoint, so callers clear it beforehand.
int32_t AudioDeviceWindowsCore::_GetDefaultDeviceName(EDataFlow dataFlow, ERole role,
                                                      wchar_t* buffer, int size) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_GetDefaultDeviceName");
  IMMDevice* device = nullptr;
  if (_GetDefaultDevice(dataFlow, role, &device) == -1) {
    return -1;
  }
  const int32_t result = _GetDeviceName(device, buffer, size);
  SafeRelease(&device);
  return result;
}

int32_t AudioDeviceWindowsCore::_GetDefaultDeviceID(EDataFlow dataFlow, ERole role, wchar_t* buffer,
                                                    int size) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_GetDefaultDeviceID");
  IMMDevice* device = nullptr;
  if (_GetDefaultDevice(dataFlow, role, &device) == -1) {
    return -1;
  }
  const int32_t result = _GetDeviceID(device, buffer, size);
  SafeRelease(&device);
  return result;
}

// Returns 0 in every case; whether the name was read shows only in the text. hr starts as a
// failure, so a null device skips the reads and ends with the placeholder like any other error.
int32_t AudioDeviceWindowsCore::_GetDeviceName(IMMDevice* device, wchar_t* buffer, int size) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_GetDeviceName");
  HRESULT hr = E_FAIL;
  IPropertyStore* store = nullptr;
  PROPVARIANT name;
  PropVariantInit(&name);

  if (device != nullptr) {
    hr = device->OpenPropertyStore(STGM_READ, &store);
    if (FAILED(hr)) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "IMMDevice::OpenPropertyStore failed, hr = 0x%08X", static_cast<unsigned>(hr));
    }
  }
  if (SUCCEEDED(hr)) {
    hr = store->GetValue(PKEY_Device_FriendlyName, &name);
    if (FAILED(hr)) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "IPropertyStore::GetValue failed, hr = 0x%08X", static_cast<unsigned>(hr));
    }
  }
  // GetValue succeeds even for a property that is not set and then yields VT_EMPTY. Without this
  // test such a device would be reported below as having a value of the wrong type.
  if (SUCCEEDED(hr) && name.vt == VT_EMPTY) {
    hr = E_FAIL;
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "IPropertyStore::GetValue returned no value, hr = 0x%08X",
                 static_cast<unsigned>(hr));
  }
  // Reading pwszVal is valid only for VT_LPWSTR, since the variant's members share their storage.
  if (SUCCEEDED(hr) && (name.vt != VT_LPWSTR || name.pwszVal == nullptr)) {
    hr = E_UNEXPECTED;
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "IPropertyStore::GetValue returned unexpected type, hr = 0x%08X",
                 static_cast<unsigned>(hr));
  }

  // The copy must come before the clear, because the variant owns the string that pwszVal points
  // to.
  CopyWide(buffer, size, SUCCEEDED(hr) ? name.pwszVal : kDeviceNotAvailable);
  PropVariantClear(&name);
  SafeRelease(&store);
  return 0;
}

// Like _GetDeviceName, returns 0 in every case and writes the placeholder if the id cannot be
// read.
int32_t AudioDeviceWindowsCore::_GetDeviceID(IMMDevice* device, wchar_t* buffer, int size) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_GetDeviceID");
  HRESULT hr = E_FAIL;
  LPWSTR id = nullptr;
  if (device != nullptr) {
    hr = device->GetId(&id);
  }
  CopyWide(buffer, size, (SUCCEEDED(hr) && id != nullptr) ? id : kDeviceNotAvailable);
  // GetId allocates the string with the COM task allocator, so it is freed here after copying.
  // CoTaskMemFree accepts null, which covers the path without a device.
  CoTaskMemFree(id);
  return 0;
}

// Windows reports a default endpoint but not its position, so the position is found by comparing
// ids. The list must already be loaded, since nothing is refreshed here. Early failures leave the
// caller's index unchanged, while a finished search without a match leaves it at -1.
int32_t AudioDeviceWindowsCore::_GetDefaultDeviceIndex(EDataFlow dataFlow, ERole role, int* index) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_GetDefaultDeviceIndex");
  wchar_t defaultId[kWideNameSize] = {};
  if (_GetDefaultDeviceID(dataFlow, role, defaultId, kWideNameSize) == -1) {
    return -1;
  }
  IMMDeviceCollection* collection =
      dataFlow == eCapture ? _ptrCaptureCollection : _ptrRenderCollection;
  if (collection == nullptr) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "Device collection not valid");
    return -1;
  }
  UINT count = 0;
  HRESULT hr = collection->GetCount(&count);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  *index = -1;
  // If the list holds ids A, B and C and the default is B, the loop stops at i = 1 and the index
  // becomes 1.
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* device = nullptr;
    hr = collection->Item(i, &device);
    if (FAILED(hr)) {
      _TraceCOMError(hr);
      SafeRelease(&device);
      return -1;
    }
    wchar_t id[kWideNameSize] = {};
    // Both ids pass through the same helper and the same buffer size, so any shortening affects
    // them alike and the comparison stays valid.
    _GetDeviceID(device, id, kWideNameSize);
    SafeRelease(&device);
    if (wcsncmp(id, defaultId, kWideNameSize) == 0) {
      *index = static_cast<int>(i);
      break;
    }
  }
  // Reached when the default endpoint is absent from the stored list, for instance because it
  // became the default after the last refresh.
  if (*index == -1) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "Unable to find collection index for default device");
    return -1;
  }
  return 0;
}

// Unlike the stored lists, this one includes disabled and unplugged endpoints, so its positions
// must not be used as device indexes. The collection is local and released before returning.
int32_t AudioDeviceWindowsCore::_EnumerateEndpointDevicesAll(EDataFlow dataFlow) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_EnumerateEndpointDevicesAll");
  if (_ptrEnumerator == nullptr) {
    _TraceCOMError(E_POINTER);
    return -1;
  }
  IMMDeviceCollection* collection = nullptr;
  HRESULT hr = _ptrEnumerator->EnumAudioEndpoints(
      dataFlow, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED, &collection);
  UINT count = 0;
  // Counting is attempted only after a successful enumeration, which lets one error branch serve
  // both calls.
  if (SUCCEEDED(hr)) {
    hr = collection->GetCount(&count);
  }
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    SafeRelease(&collection);
    return -1;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               dataFlow == eRender ? "#rendering endpoint devices (counting all): %u"
                                   : "#capturing endpoint devices (counting all): %u",
               count);
  for (UINT i = 0; i < count; ++i) {
    _TraceEndpoint(collection, i);
  }
  SafeRelease(&collection);
  return 0;
}

// Works as a chain: each step runs only if the previous one succeeded, and the first failure skips
// the rest and leads to one closing message. What was logged up to then stays, and a bad endpoint
// does not stop the caller's loop.
void AudioDeviceWindowsCore::_TraceEndpoint(IMMDeviceCollection* collection, UINT index) {
  IMMDevice* endpoint = nullptr;
  IPropertyStore* store = nullptr;
  IAudioEndpointVolume* volume = nullptr;
  LPWSTR id = nullptr;
  PROPVARIANT name;
  // Initialized before the first call that can fail, so that the clear at the end is valid even if
  // the name was never read.
  PropVariantInit(&name);

  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Endpoint %d:", static_cast<int>(index));
  HRESULT hr = collection->Item(index, &endpoint);
  if (SUCCEEDED(hr)) {
    hr = endpoint->GetId(&id);
  }
  if (SUCCEEDED(hr)) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "ID string    : %ls",
                 id != nullptr ? id : L"");
    hr = endpoint->OpenPropertyStore(STGM_READ, &store);
  }
  if (SUCCEEDED(hr)) {
    hr = store->GetValue(PKEY_Device_FriendlyName, &name);
  }
  DWORD state = 0;
  if (SUCCEEDED(hr)) {
    // A missing or non-string name is logged as empty text and does not break the chain, unlike in
    // _GetDeviceName.
    const wchar_t* text = (name.vt == VT_LPWSTR && name.pwszVal != nullptr) ? name.pwszVal : L"";
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "friendly name: \"%ls\"", text);
    hr = endpoint->GetState(&state);
  }
  if (SUCCEEDED(hr)) {
    const unsigned shown = state;
    if (state & DEVICE_STATE_ACTIVE) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "state (0x%x)  : *ACTIVE*", shown);
    }
    if (state & DEVICE_STATE_DISABLED) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "state (0x%x)  : DISABLED", shown);
    }
    if (state & DEVICE_STATE_NOTPRESENT) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "state (0x%x)  : NOTPRESENT", shown);
    }
    if (state & DEVICE_STATE_UNPLUGGED) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "state (0x%x)  : UNPLUGGED", shown);
    }
    // Activation can fail for an endpoint that is not active; its id, name and state have been
    // logged by then.
    hr = endpoint->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                            reinterpret_cast<void**>(&volume));
  }
  DWORD hardwareMask = 0;
  if (SUCCEEDED(hr)) {
    hr = volume->QueryHardwareSupport(&hardwareMask);
  }
  UINT channels = 0;
  if (SUCCEEDED(hr)) {
    // The mask is a set of independent bits, so one endpoint can produce several of these lines,
    // or none.
    const unsigned shown = hardwareMask;
    if (hardwareMask & ENDPOINT_HARDWARE_SUPPORT_VOLUME) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "hwmask (0x%x) : HARDWARE_SUPPORT_VOLUME",
                   shown);
    }
    if (hardwareMask & ENDPOINT_HARDWARE_SUPPORT_MUTE) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "hwmask (0x%x) : HARDWARE_SUPPORT_MUTE",
                   shown);
    }
    if (hardwareMask & ENDPOINT_HARDWARE_SUPPORT_METER) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "hwmask (0x%x) : HARDWARE_SUPPORT_METER",
                   shown);
    }
    hr = volume->GetChannelCount(&channels);
  }
  if (SUCCEEDED(hr)) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "#channels    : %u", channels);
  }
  // Range and steps are queried only if the endpoint reports a hardware volume control. Skipping
  // them leaves hr successful, so no error line follows.
  if (SUCCEEDED(hr) && (hardwareMask & ENDPOINT_HARDWARE_SUPPORT_VOLUME)) {
    float minDb = 0.0f;
    float maxDb = 0.0f;
    float incrementDb = 0.0f;
    hr = volume->GetVolumeRange(&minDb, &maxDb, &incrementDb);
    if (SUCCEEDED(hr)) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "volume range : %4.2f (min), %4.2f (max), %4.2f (inc) [dB]",
                   static_cast<double>(minDb), static_cast<double>(maxDb),
                   static_cast<double>(incrementDb));
      // A zero increment (no steps reported) would make the interval count meaningless.
      const int intervals =
          incrementDb > 0.0f ? static_cast<int>((maxDb - minDb) / incrementDb) : 0;
      // A range from -96 dB to 0 dB in steps of 1.5 dB gives 96 / 1.5 = 64 intervals. The cast
      // drops any fraction.
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "#intervals   : %d", intervals);
      UINT step = 0;
      UINT stepCount = 0;
      hr = volume->GetVolumeStepInfo(&step, &stepCount);
      if (SUCCEEDED(hr)) {
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                     "volume steps : %d (nStep), %d (nStepCount)", static_cast<int>(step),
                     static_cast<int>(stepCount));
      }
    }
  }
  if (FAILED(hr)) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Error when logging device information");
  }
  // Shared clean-up for all paths, with pointers that start as null so that steps never reached
  // leave nothing to free.
  CoTaskMemFree(id);
  PropVariantClear(&name);
  SafeRelease(&volume);
  SafeRelease(&store);
  SafeRelease(&endpoint);
}

// Counting also renews the render list, so calling this can change which endpoint an earlier index
// refers to. A failed refresh gives -1, not the count of the old list.
int16_t AudioDeviceWindowsCore::PlayoutDeviceCount() {
  CriticalSectionScoped lock(&_critSect);
  if (_RefreshDeviceList(eRender) == -1) {
    return -1;
  }
  return _DeviceListCount(eRender);
}

// Renews the capture list in the same way and leaves the render list alone.
int16_t AudioDeviceWindowsCore::RecordingDeviceCount() {
  CriticalSectionScoped lock(&_critSect);
  if (_RefreshDeviceList(eCapture) == -1) {
    return -1;
  }
  return _DeviceListCount(eCapture);
}

int32_t AudioDeviceWindowsCore::DefaultPlayoutDeviceIndex(int16_t& index) {
  CriticalSectionScoped lock(&_critSect);
  // Set before anything can fail, so the caller sees -1 on each error path. The upper limit of
  // 0x7FFF keeps the later cast to int16_t from turning a large position negative.
  index = -1;
  int found = -1;
  // The list is refreshed first, so that the index is one of the list PlayoutDeviceName reads.
  if (_RefreshDeviceList(eRender) == -1 ||
      _GetDefaultDeviceIndex(eRender, eConsole, &found) == -1 || found < 0 || found > 0x7FFF) {
    return -1;
  }
  index = static_cast<int16_t>(found);
  return 0;
}

int32_t AudioDeviceWindowsCore::PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                                  char guid[kAdmMaxGuidSize]) {
  return _DeviceName(eRender, index, name, guid);
}

int32_t AudioDeviceWindowsCore::RecordingDeviceName(uint16_t index,
                                                    char name[kAdmMaxDeviceNameSize],
                                                    char guid[kAdmMaxGuidSize]) {
  return _DeviceName(eCapture, index, name, guid);
}

// Serves both directions and writes UTF-8. The result reports the id lookup; a failed name lookup
// shows only as an empty name. guid may be null, name may not.
int32_t AudioDeviceWindowsCore::_DeviceName(EDataFlow dataFlow, uint16_t index,
                                            char name[kAdmMaxDeviceNameSize],
                                            char guid[kAdmMaxGuidSize]) {
  bool defaultCommunication = false;
  // The value 65535, which is -1 passed as uint16_t, asks for the default communications endpoint.
  // Index 0 then merely has to pass the range test, so the request still needs a list with at
  // least one device.
  if (index == static_cast<uint16_t>(-1)) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "Default Communication endpoint device will be used");
    defaultCommunication = true;
    index = 0;
  }
  // Refreshes the list that the lookups below read.
  const int16_t count = dataFlow == eRender ? PlayoutDeviceCount() : RecordingDeviceCount();
  // The comparison is done in int so that small counts work: with 2 devices, index 1 passes and 2
  // is refused. A count of 0 or -1 makes the limit negative, and every index is refused.
  if (static_cast<int>(index) > count - 1 || name == nullptr) {
    return -1;
  }
  memset(name, 0, kAdmMaxDeviceNameSize);
  if (guid != nullptr) {
    memset(guid, 0, kAdmMaxGuidSize);
  }

  CriticalSectionScoped lock(&_critSect);
  // A text that does not fit (or cannot be converted) leaves an empty, terminated buffer.
  auto convert = [this](const wchar_t* wide, char* out, int outSize) {
    // The length of -1 makes the conversion run up to and including the terminator, so the output
    // is terminated whenever it fits.
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, outSize, nullptr, nullptr) == 0) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "WideCharToMultiByte(CP_UTF8) failed with error code %d",
                   static_cast<int>(GetLastError()));
      memset(out, 0, static_cast<size_t>(outSize));
    }
  };

  wchar_t wide[kWideNameSize] = {};
  if (defaultCommunication) {
    _GetDefaultDeviceName(dataFlow, eCommunications, wide, kWideNameSize);
  } else {
    _GetListDeviceName(dataFlow, index, wide, kWideNameSize);
  }
  convert(wide, name, kAdmMaxDeviceNameSize);

  // Clears the name from the shared buffer; otherwise a failed id lookup would leave the device
  // name to be returned as the guid.
  wide[0] = L'\0';
  const int32_t result = defaultCommunication
                             ? _GetDefaultDeviceID(dataFlow, eCommunications, wide, kWideNameSize)
                             : _GetListDeviceID(dataFlow, index, wide, kWideNameSize);
  if (guid != nullptr) {
    convert(wide, guid, kAdmMaxGuidSize);
  }
  return result;
}

int32_t AudioDeviceWindowsCore::_TraceFriendlyName(IMMDevice* device) {
  wchar_t name[kWideNameSize] = {};
  if (_GetDeviceName(device, name, kWideNameSize) == -1) {
    return -1;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "friendly name: \"%ls\"", name);
  return 0;
}

// The count comes from a refresh that the caller has just made, and -1 passes that failure
// through. The index and the flag saying it is in use are stored only after the endpoint was
// obtained.
int32_t AudioDeviceWindowsCore::_SelectListDevice(EDataFlow side, int16_t count, uint16_t index) {
  if (count == -1) {
    return -1;
  }
  // With an empty list every index passes; the list lookup refuses it below.
  const uint32_t last = static_cast<uint32_t>(count - 1);
  // With 3 devices last is 2, so indexes 0 to 2 are accepted.
  if (static_cast<uint32_t>(index) > last) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "device index is out of range [0,%u]", last);
    return -1;
  }

  CriticalSectionScoped lock(&_critSect);
  IMMDevice** device = side == eRender ? &_ptrDeviceOut : &_ptrDeviceIn;
  // Gives up the previous endpoint before the lookup writes a new pointer into the same slot. If
  // the lookup fails, the earlier endpoint is therefore no longer held.
  SafeRelease(device);
  if (_GetListDevice(side, index, device) == -1) {
    return -1;
  }
  _TraceFriendlyName(*device);
  if (side == eRender) {
    // _SetDMOProperties reads this pair: with the flag set it takes the index directly and skips
    // the search for the default.
    _usingOutputDeviceIndex = true;
    _outputDeviceIndex = index;
  } else {
    _usingInputDeviceIndex = true;
    _inputDeviceIndex = index;
  }
  return 0;
}

// Selects by role, not by position. The endpoint is fixed at this moment; a later change of the
// system default does not replace the one stored here.
int32_t AudioDeviceWindowsCore::_SelectDefaultDevice(EDataFlow side, WindowsDeviceType device) {
  CriticalSectionScoped lock(&_critSect);
  // The endpoint lookup below does not need the list, but _GetDefaultDeviceIndex searches it later
  // to turn the default into a position.
  _RefreshDeviceList(side);
  IMMDevice** endpoint = side == eRender ? &_ptrDeviceOut : &_ptrDeviceIn;
  SafeRelease(endpoint);
  if (_GetDefaultDevice(side, RoleFor(device), endpoint) == -1) {
    return -1;
  }
  _TraceFriendlyName(*endpoint);
  if (side == eRender) {
    // Clearing the flag puts the stored device type in charge, so an index left from an earlier
    // selection is ignored.
    _usingOutputDeviceIndex = false;
    _outputDevice = device;
  } else {
    _usingInputDeviceIndex = false;
    _inputDevice = device;
  }
  return 0;
}

// Refused once playout is initialized, so the endpoint is not exchanged under a running setup.
// PlayoutDeviceCount refreshes the render list before the index is checked against it.
int32_t AudioDeviceWindowsCore::SetPlayoutDevice(uint16_t index) {
  if (_playIsInitialized) {
    return -1;
  }
  return _SelectListDevice(eRender, PlayoutDeviceCount(), index);
}

int32_t AudioDeviceWindowsCore::SetPlayoutDevice(WindowsDeviceType device) {
  if (_playIsInitialized) {
    return -1;
  }
  return _SelectDefaultDevice(eRender, device);
}

// Must precede recording initialization, which is when the echo canceller setup reads the chosen
// index.
int32_t AudioDeviceWindowsCore::SetRecordingDevice(uint16_t index) {
  if (_recIsInitialized) {
    return -1;
  }
  return _SelectListDevice(eCapture, RecordingDeviceCount(), index);
}

// The device type stored here later decides the role, console or communications, for which the
// echo canceller looks up its microphone.
int32_t AudioDeviceWindowsCore::SetRecordingDevice(WindowsDeviceType device) {
  if (_recIsInitialized) {
    return -1;
  }
  return _SelectDefaultDevice(eCapture, device);
}

}  // namespace sonavel
