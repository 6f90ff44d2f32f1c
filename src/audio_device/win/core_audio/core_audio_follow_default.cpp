// A loopback capture that follows the system's default output device: selection by role, the
// watcher thread that notices a new default, and the capture thread's move to it (also when
// the device it captured disappears).
#include <algorithm>
#include <cstring>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "audio_device/win/core_audio/scoped_platform.h"
#include "platform/kernel/thread_name.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// How often the watcher asks for the default device: a switch is heard within this.
constexpr DWORD kDefaultPollMs = 200;

// The endpoint's id, or empty.
std::wstring EndpointId(IMMDevice* device) {
  std::wstring id;
  LPWSTR text = nullptr;
  if (device != nullptr && SUCCEEDED(device->GetId(&text)) && text != nullptr) {
    id = text;
  }
  CoTaskMemFree(text);
  return id;
}

}  // namespace

int32_t AudioDeviceWindowsCore::SetLoopbackDefaultDevice() {
  if (_recIsInitialized) {
    return -1;
  }
  CriticalSectionScoped lock(&_critSect);
  SafeRelease(&_ptrDeviceIn);
  if (_GetDefaultDevice(eRender, eConsole, &_ptrDeviceIn) == -1) {
    return -1;
  }
  _TraceFriendlyName(_ptrDeviceIn);
  _followedEndpointId = EndpointId(_ptrDeviceIn);
  _usingInputDeviceIndex = false;
  _loopbackFollowsDefault = true;
  _loopbackSession = 0;  // the default device's whole mix
  return 0;
}

HANDLE AudioDeviceWindowsCore::_StartDefaultWatch() {
  _defaultChanged = false;
  return CreateThread(nullptr, 0, DefaultWatchThread, this, 0, nullptr);
}

DWORD WINAPI AudioDeviceWindowsCore::DefaultWatchThread(void* context) {
  return static_cast<AudioDeviceWindowsCore*>(context)->_DoDefaultWatchThread();
}

DWORD AudioDeviceWindowsCore::_DoDefaultWatchThread() {
  SetCurrentThreadName("sonavel_default_output_watch");
  // Its own enumerator: asking a sound server for its default takes a round trip, which must
  // not hold the device lock that the capture thread needs.
  const ScopedComInitialization com(COINIT_MULTITHREADED);
  IMMDeviceEnumerator* enumerator = nullptr;
  if (!com.Succeeded() || FAILED(platform::CoCreateInstance(
                              CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                              IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)))) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "the default output device cannot be watched: a new default is not followed");
    SafeRelease(&enumerator);
    return 1;
  }
  while (WaitForSingleObject(_hShutdownCaptureEvent, kDefaultPollMs) == WAIT_TIMEOUT) {
    IMMDevice* device = nullptr;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
      const std::wstring id = EndpointId(device);
      const ScopedDeviceLock lock(this);
      if (!id.empty() && id != _followedEndpointId) {
        _defaultChanged = true;
      }
    }
    SafeRelease(&device);
  }
  SafeRelease(&enumerator);
  return 0;
}

bool AudioDeviceWindowsCore::_MoveToDefaultDevice(StagingBuffer* staging,
                                                  LoopbackTimeline* timeline) {
  // What is staged goes out first, completed to a whole block with silence: the new device's
  // format may differ.
  if (staging->stagedFrames > 0 && _recBlockSize > staging->stagedFrames &&
      staging->capacityFrames >= _recBlockSize) {
    const uint32_t missing = _recBlockSize - staging->stagedFrames;
    memset(staging->bytes + size_t{staging->stagedFrames} * _recAudioFrameSize, 0,
           size_t{missing} * _recAudioFrameSize);
    staging->stagedFrames += missing;
    staging->totalFrames += missing;
    if (!_DeliverStagedBlocks(staging, 0, false, timeline)) {
      return false;
    }
  }
  staging->stagedFrames = 0;
  // The new device's time line starts where the old one ends.
  const int64_t nextFrameTime = timeline->TimeOfFrame(staging->totalFrames);

  if (_ptrClientIn != nullptr) {
    _ptrClientIn->Stop();
  }
  SafeRelease(&_ptrCaptureClient);
  SafeRelease(&_ptrClientIn);
  SafeRelease(&_ptrDeviceIn);
  _recIsInitialized = false;
  if (_GetDefaultDevice(eRender, eConsole, &_ptrDeviceIn) == -1) {
    return false;
  }
  const std::wstring id = EndpointId(_ptrDeviceIn);
  if (_InitCaptureClient(true) == -1) {
    SafeRelease(&_ptrDeviceIn);
    return false;
  }
  _followedEndpointId = id;

  REFERENCE_TIME devicePeriod = 0;
  REFERENCE_TIME minimumPeriod = 0;
  REFERENCE_TIME latency = 0;
  UINT32 bufferFrames = 0;
  StagingBuffer fresh;
  if (FAILED(_ptrClientIn->GetDevicePeriod(&devicePeriod, &minimumPeriod)) || devicePeriod <= 0 ||
      FAILED(_ptrClientIn->GetBufferSize(&bufferFrames)) ||
      !_AllocateStaging(&fresh, bufferFrames)) {
    SafeRelease(&_ptrCaptureClient);
    SafeRelease(&_ptrClientIn);
    return false;
  }
  std::swap(staging->bytes, fresh.bytes);
  staging->capacityFrames = fresh.capacityFrames;
  staging->stagedFrames = 0;
  staging->totalFrames = 0;
  _ptrClientIn->GetStreamLatency(&latency);
  const HRESULT hr = _ptrClientIn->Start();
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    SafeRelease(&_ptrCaptureClient);
    SafeRelease(&_ptrClientIn);
    return false;
  }
  timeline->Start(_recSampleRate, nextFrameTime, devicePeriod,
                  std::max(2 * devicePeriod, latency + devicePeriod),
                  _loopbackOptions.continuousTimeline);
  _expectingPosition = false;
  const uint64_t switches = ++_defaultSwitches;
  TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
               "the loopback capture follows the default output device to \"%ls\" (switch %llu)",
               id.c_str(), static_cast<unsigned long long>(switches));
  return true;
}

}  // namespace sonavel
