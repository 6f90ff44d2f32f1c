// One application's sound: the applications playing on the output devices, listed through the
// session managers of the loopback devices, and a loopback stream of one of them. Both go
// through our platform layer's extension interfaces (platform/core_audio/application_loopback.h);
// a platform that does not offer them lists no applications.
#include <cstring>

#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "platform/core_audio/application_loopback.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// UTF-8 of `wide` into `out` of `size` bytes, cut at a character boundary when it does not fit;
// empty when it cannot be converted.
void ToUtf8(const std::wstring& wide, char* out, size_t size) {
  out[0] = '\0';
  std::string utf8(wide.size() * 4 + 1, '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &utf8[0], static_cast<int>(utf8.size()),
                          nullptr, nullptr) == 0) {
    return;
  }
  size_t length = strlen(utf8.c_str());
  if (length >= size) {
    length = size - 1;
    while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) {
      --length;  // do not cut a character in half
    }
  }
  memcpy(out, utf8.data(), length);
  out[length] = '\0';
}

// The sessions of one device; false when the device offers no session list.
bool DeviceSessions(IMMDevice* device, SONAVEL_AUDIO_SESSION** sessions, UINT* count) {
  IAudioSessionManager* manager = nullptr;
  if (FAILED(device->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&manager)))) {
    return false;
  }
  ISonavelAudioSessionList* list = nullptr;
  HRESULT hr =
      manager->QueryInterface(IID_ISonavelAudioSessionList, reinterpret_cast<void**>(&list));
  SafeRelease(&manager);
  if (FAILED(hr)) {
    return false;
  }
  hr = list->GetPlayingSessions(sessions, count);
  SafeRelease(&list);
  return SUCCEEDED(hr);
}

}  // namespace

int16_t AudioDeviceWindowsCore::LoopbackApplicationCount() {
  CriticalSectionScoped lock(&_critSect);
  _loopbackApplications.clear();
  if (_RefreshLoopbackDeviceList() == -1) {
    return -1;
  }
  const int16_t devices = _LoopbackDeviceListCount();
  if (devices == -1) {
    return -1;
  }
  for (int16_t index = 0; index < devices; ++index) {
    IMMDevice* device = nullptr;
    // The loopback list sits in the capture slot.
    if (_GetListDevice(eCapture, index, &device) == -1) {
      continue;
    }
    LPWSTR id = nullptr;
    SONAVEL_AUDIO_SESSION* sessions = nullptr;
    UINT count = 0;
    if (SUCCEEDED(device->GetId(&id)) && DeviceSessions(device, &sessions, &count)) {
      for (UINT i = 0; i < count && _loopbackApplications.size() < 0x7FFF; ++i) {
        _loopbackApplications.push_back({sessions[i].sessionId, sessions[i].processId,
                                         sessions[i].applicationName, id,
                                         static_cast<uint16_t>(index)});
      }
    }
    CoTaskMemFree(sessions);
    CoTaskMemFree(id);
    SafeRelease(&device);
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%u application streams play",
               static_cast<unsigned>(_loopbackApplications.size()));
  return static_cast<int16_t>(_loopbackApplications.size());
}

int32_t AudioDeviceWindowsCore::LoopbackApplication(uint16_t index, LoopbackApplicationInfo& info) {
  CriticalSectionScoped lock(&_critSect);
  if (index >= _loopbackApplications.size()) {
    return -1;
  }
  const LoopbackApplicationEntry& entry = _loopbackApplications[index];
  ToUtf8(entry.name, info.name, sizeof(info.name));
  ToUtf8(entry.deviceId, info.deviceGuid, sizeof(info.deviceGuid));
  info.processId = entry.processId;
  info.deviceIndex = entry.deviceIndex;
  return 0;
}

int32_t AudioDeviceWindowsCore::SetLoopbackApplication(uint16_t index, bool followApplication) {
  CriticalSectionScoped lock(&_critSect);
  if (_recIsInitialized || index >= _loopbackApplications.size() || _ptrEnumerator == nullptr) {
    return -1;
  }
  const LoopbackApplicationEntry& entry = _loopbackApplications[index];
  // By id: the device list may have changed since the applications were listed.
  SafeRelease(&_ptrDeviceIn);
  const HRESULT hr = _ptrEnumerator->GetDevice(entry.deviceId.c_str(), &_ptrDeviceIn);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  _TraceFriendlyName(_ptrDeviceIn);
  _usingInputDeviceIndex = true;
  _inputDeviceIndex = entry.deviceIndex;
  _loopbackFollowsDefault = false;  // an application plays on its own device
  _loopbackSession = entry.sessionId;
  _followApplication = followApplication;
  TraceMessage(
      kTraceInfo, kTraceAudioDevice, _id, "capturing the application stream %llu (process %u)%s",
      static_cast<unsigned long long>(entry.sessionId), static_cast<unsigned>(entry.processId),
      followApplication ? ", following the application" : "");
  return 0;
}

int32_t AudioDeviceWindowsCore::_SelectLoopbackSession() {
  if (_loopbackSession == 0) {
    return 0;
  }
  ISonavelSessionLoopback* session = nullptr;
  HRESULT hr =
      _ptrClientIn->QueryInterface(IID_ISonavelSessionLoopback, reinterpret_cast<void**>(&session));
  if (SUCCEEDED(hr)) {
    hr = session->SetLoopbackSession(_loopbackSession,
                                     _followApplication ? SONAVEL_SESSION_FOLLOW_APPLICATION : 0);
    SafeRelease(&session);
  }
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  return 0;
}

}  // namespace sonavel
