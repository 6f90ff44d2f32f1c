// Endpoint volume, mute and boost controls, stereo and playout-buffer settings, and the two
// threads that follow and apply the microphone level while recording.
//
// Volumes are exposed on a 0..255 scale and kept on the endpoints as scalar levels 0.0..1.0.
// The operations check their flags under the device lock and release it before they touch a
// stored volume control under the volume lock.
#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Endpoint levels run from 0.0 to 1.0, so 255 stands for 1.0 and one step of 1 for about 0.0039.
// The max, min and step getters below hand out these constants once the speaker or microphone is
// initialized.
constexpr uint32_t kMaxVolume = 255;
constexpr uint32_t kMinVolume = 0;
constexpr uint16_t kVolumeStepSize = 1;

}  // namespace

// On success the caller owns the returned reference and must release it; on failure nothing is
// left to release. A success code that comes with a null pointer counts as a failure and is traced
// as E_POINTER.
int32_t AudioDeviceWindowsCore::_ActivateTemporaryVolume(IMMDevice* device,
                                                         IAudioEndpointVolume** volume) const {
  const HRESULT hr = device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                      reinterpret_cast<void**>(volume));
  if (FAILED(hr) || *volume == nullptr) {
    _TraceCOMError(FAILED(hr) ? hr : E_POINTER);
    SafeRelease(volume);
    return -1;
  }
  return 0;
}

// Takes the address of the stored control rather than its value, so that the pointer is read only
// once the volume lock is held. A caller that copied it earlier could use a control that was
// replaced or released in between. With checkResult false, a failed write to the endpoint still
// returns 0.
int32_t AudioDeviceWindowsCore::_SetStoredVolume(IAudioEndpointVolume* const* control,
                                                 uint32_t volume, bool checkResult) {
  // Values above the scale are refused, not clamped: 256 returns -1 and the endpoint keeps its
  // level.
  if (volume > kMaxVolume) {
    return -1;
  }
  CriticalSectionScoped lock(&_volumeCritSect);
  if (*control == nullptr) {
    return -1;
  }
  // Both casts keep this a float division: 128 gives about 0.502, where integer division would
  // give 0 for each volume below 255.
  const float level = static_cast<float>(volume) / static_cast<float>(kMaxVolume);
  const HRESULT hr = (*control)->SetMasterVolumeLevelScalar(level, nullptr);
  if (checkResult && FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  return 0;
}

// The out value is cleared first, so a caller that gets -1 from here reads 0 and not a stale
// level.
int32_t AudioDeviceWindowsCore::_GetStoredVolume(IAudioEndpointVolume* const* control,
                                                 uint32_t& volume) const {
  volume = 0;
  float level = 0.0f;
  // Starting from E_POINTER sends a missing control down the same trace-and-fail path as a failed
  // read, after the volume lock is released.
  HRESULT hr = E_POINTER;
  {
    CriticalSectionScoped lock(&_volumeCritSect);
    if (*control != nullptr) {
      hr = (*control)->GetMasterVolumeLevelScalar(&level);
    }
  }
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  // The cast drops the fraction: a level of 0.5 is 127.5 on this scale and is reported as 127.
  volume = static_cast<uint32_t>(level * static_cast<float>(kMaxVolume));
  return 0;
}

// Tries a mute read on a temporary control and takes its success as the answer; the mute state
// itself is dropped. A failed read is therefore a valid "not available" with return 0, while -1
// means that no control could be activated and leaves available untouched.
int32_t AudioDeviceWindowsCore::_MuteIsAvailable(IMMDevice* device, bool& available) const {
  IAudioEndpointVolume* volume = nullptr;
  if (_ActivateTemporaryVolume(device, &volume) == -1) {
    return -1;
  }
  BOOL mute = FALSE;
  available = SUCCEEDED(volume->GetMute(&mute));
  SafeRelease(&volume);
  return 0;
}

int32_t AudioDeviceWindowsCore::_SetMute(IMMDevice* device, bool enable) const {
  IAudioEndpointVolume* volume = nullptr;
  if (_ActivateTemporaryVolume(device, &volume) == -1) {
    return -1;
  }
  const HRESULT hr = volume->SetMute(enable ? TRUE : FALSE, nullptr);
  // Released before the result is checked, so the success and failure paths both give up the
  // temporary control exactly once.
  SafeRelease(&volume);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  return 0;
}

int32_t AudioDeviceWindowsCore::_GetMute(IMMDevice* device, bool& enabled) const {
  IAudioEndpointVolume* volume = nullptr;
  if (_ActivateTemporaryVolume(device, &volume) == -1) {
    return -1;
  }
  BOOL mute = FALSE;
  const HRESULT hr = volume->GetMute(&mute);
  SafeRelease(&volume);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  // Written only after a successful read: on -1 the caller's value is unchanged.
  enabled = mute != FALSE;
  return 0;
}

// Tells only whether an output endpoint is held; the speaker need not be initialized. Without one
// the result is -1 and available is not set to false, so callers must check the return value
// first.
int32_t AudioDeviceWindowsCore::SpeakerIsAvailable(bool& available) {
  CriticalSectionScoped lock(&_critSect);
  if (_ptrDeviceOut == nullptr) {
    return -1;
  }
  available = true;
  return 0;
}

int32_t AudioDeviceWindowsCore::MicrophoneIsAvailable(bool& available) {
  CriticalSectionScoped lock(&_critSect);
  if (_ptrDeviceIn == nullptr) {
    return -1;
  }
  available = true;
  return 0;
}

// Probes through the endpoint's session volume instead of the stored render control, so it can
// answer before the speaker is initialized. The device lock is held throughout because the
// endpoint itself is used.
int32_t AudioDeviceWindowsCore::SpeakerVolumeIsAvailable(bool& available) {
  CriticalSectionScoped lock(&_critSect);
  if (_ptrDeviceOut == nullptr) {
    return -1;
  }
  IAudioSessionManager* manager = nullptr;
  HRESULT hr = _ptrDeviceOut->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr,
                                       reinterpret_cast<void**>(&manager));
  if (FAILED(hr) || manager == nullptr) {
    _TraceCOMError(FAILED(hr) ? hr : E_POINTER);
    SafeRelease(&manager);
    return -1;
  }
  ISimpleAudioVolume* sessionVolume = nullptr;
  // The null session GUID selects the default session, and false keeps it to this process.
  hr = manager->GetSimpleAudioVolume(nullptr, false, &sessionVolume);
  if (FAILED(hr) || sessionVolume == nullptr) {
    _TraceCOMError(FAILED(hr) ? hr : E_POINTER);
    SafeRelease(&sessionVolume);
    SafeRelease(&manager);
    return -1;
  }
  float level = 0.0f;
  sessionVolume->GetMasterVolume(&level);
  available = true;
  SafeRelease(&sessionVolume);
  SafeRelease(&manager);
  return 0;
}

// The inner scope ends the device lock before the helper takes the volume lock, so the two are
// never nested here. The control may change between them, which is why the helper tests the
// pointer again under its own lock.
int32_t AudioDeviceWindowsCore::SetSpeakerVolume(uint32_t volume) {
  {
    CriticalSectionScoped lock(&_critSect);
    if (!_speakerIsInitialized || _ptrDeviceOut == nullptr) {
      return -1;
    }
  }
  return _SetStoredVolume(&_ptrRenderVolume, volume, true);
}

int32_t AudioDeviceWindowsCore::SpeakerVolume(uint32_t& volume) const {
  {
    CriticalSectionScoped lock(&_critSect);
    if (!_speakerIsInitialized || _ptrDeviceOut == nullptr) {
      return -1;
    }
  }
  return _GetStoredVolume(&_ptrRenderVolume, volume);
}

int32_t AudioDeviceWindowsCore::MaxSpeakerVolume(uint32_t& maxVolume) const {
  if (!_speakerIsInitialized) {
    return -1;
  }
  maxVolume = kMaxVolume;
  return 0;
}

int32_t AudioDeviceWindowsCore::MinSpeakerVolume(uint32_t& minVolume) const {
  if (!_speakerIsInitialized) {
    return -1;
  }
  minVolume = kMinVolume;
  return 0;
}

int32_t AudioDeviceWindowsCore::SpeakerVolumeStepSize(uint16_t& stepSize) const {
  if (!_speakerIsInitialized) {
    return -1;
  }
  stepSize = kVolumeStepSize;
  return 0;
}

// Uses a temporary control, not the stored capture control, so the microphone need not be
// initialized, only selected.
int32_t AudioDeviceWindowsCore::MicrophoneVolumeIsAvailable(bool& available) {
  CriticalSectionScoped lock(&_critSect);
  if (_ptrDeviceIn == nullptr) {
    return -1;
  }
  IAudioEndpointVolume* volume = nullptr;
  if (_ActivateTemporaryVolume(_ptrDeviceIn, &volume) == -1) {
    return -1;
  }
  float level = 0.0f;
  volume->GetMasterVolumeLevelScalar(&level);
  available = true;
  SafeRelease(&volume);
  return 0;
}

int32_t AudioDeviceWindowsCore::SetMicrophoneVolume(uint32_t volume) {
  TraceMessage(kTraceStream, kTraceAudioDevice, _id,
               "AudioDeviceWindowsCore::SetMicrophoneVolume(volume=%u)", volume);
  {
    CriticalSectionScoped lock(&_critSect);
    if (!_microphoneIsInitialized || _ptrDeviceIn == nullptr) {
      return -1;
    }
  }
  // Passing false means that -1 from this method stands for an uninitialized microphone, a missing
  // endpoint or control, or a volume above 255; a write the endpoint rejects is not reported.
  return _SetStoredVolume(&_ptrCaptureVolume, volume, false);
}

int32_t AudioDeviceWindowsCore::MicrophoneVolume(uint32_t& volume) const {
  {
    CriticalSectionScoped lock(&_critSect);
    if (!_microphoneIsInitialized || _ptrDeviceIn == nullptr) {
      return -1;
    }
  }
  return _GetStoredVolume(&_ptrCaptureVolume, volume);
}

int32_t AudioDeviceWindowsCore::MaxMicrophoneVolume(uint32_t& maxVolume) const {
  TraceMessage(kTraceStream, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::MaxMicrophoneVolume");
  if (!_microphoneIsInitialized) {
    return -1;
  }
  maxVolume = kMaxVolume;
  return 0;
}

int32_t AudioDeviceWindowsCore::MinMicrophoneVolume(uint32_t& minVolume) const {
  if (!_microphoneIsInitialized) {
    return -1;
  }
  minVolume = kMinVolume;
  return 0;
}

int32_t AudioDeviceWindowsCore::MicrophoneVolumeStepSize(uint16_t& stepSize) const {
  if (!_microphoneIsInitialized) {
    return -1;
  }
  stepSize = kVolumeStepSize;
  return 0;
}

int32_t AudioDeviceWindowsCore::SpeakerMuteIsAvailable(bool& available) {
  CriticalSectionScoped lock(&_critSect);
  if (_ptrDeviceOut == nullptr) {
    return -1;
  }
  return _MuteIsAvailable(_ptrDeviceOut, available);
}

// The mute operations hold the device lock while they use the endpoint, so that Terminate
// cannot release it under them.
int32_t AudioDeviceWindowsCore::SetSpeakerMute(bool enable) {
  CriticalSectionScoped lock(&_critSect);
  if (!_speakerIsInitialized || _ptrDeviceOut == nullptr) {
    return -1;
  }
  return _SetMute(_ptrDeviceOut, enable);
}

int32_t AudioDeviceWindowsCore::SpeakerMute(bool& enabled) const {
  CriticalSectionScoped lock(&_critSect);
  if (!_speakerIsInitialized || _ptrDeviceOut == nullptr) {
    return -1;
  }
  return _GetMute(_ptrDeviceOut, enabled);
}

int32_t AudioDeviceWindowsCore::MicrophoneMuteIsAvailable(bool& available) {
  CriticalSectionScoped lock(&_critSect);
  if (_ptrDeviceIn == nullptr) {
    return -1;
  }
  return _MuteIsAvailable(_ptrDeviceIn, available);
}

int32_t AudioDeviceWindowsCore::SetMicrophoneMute(bool enable) {
  CriticalSectionScoped lock(&_critSect);
  if (!_microphoneIsInitialized || _ptrDeviceIn == nullptr) {
    return -1;
  }
  return _SetMute(_ptrDeviceIn, enable);
}

int32_t AudioDeviceWindowsCore::MicrophoneMute(bool& enabled) const {
  CriticalSectionScoped lock(&_critSect);
  if (!_microphoneIsInitialized || _ptrDeviceIn == nullptr) {
    return -1;
  }
  return _GetMute(_ptrDeviceIn, enabled);
}

// Boost is not supported: the query succeeds with false, while the setter and getter below fail
// and leave their arguments alone.
int32_t AudioDeviceWindowsCore::MicrophoneBoostIsAvailable(bool& available) {
  available = false;
  return 0;
}

int32_t AudioDeviceWindowsCore::SetMicrophoneBoost(bool /*enable*/) {
  return -1;
}

int32_t AudioDeviceWindowsCore::MicrophoneBoost(bool& /*enabled*/) const {
  return -1;
}

int32_t AudioDeviceWindowsCore::StereoPlayoutIsAvailable(bool& available) {
  available = true;
  return 0;
}

// Both channel counts stay in the priority list and only their order changes: enabling gives 2, 1
// with two playout channels, disabling gives 1, 2 with one. List and count change under one lock,
// so a reader that holds it sees them agree.
int32_t AudioDeviceWindowsCore::SetStereoPlayout(bool enable) {
  CriticalSectionScoped lock(&_critSect);
  _playChannelsPrioList[0] = enable ? 2 : 1;
  _playChannelsPrioList[1] = enable ? 1 : 2;
  _playChannels = enable ? 2 : 1;
  return 0;
}

int32_t AudioDeviceWindowsCore::StereoPlayout(bool& enabled) const {
  CriticalSectionScoped lock(&_critSect);
  enabled = _playChannels == 2;
  return 0;
}

int32_t AudioDeviceWindowsCore::StereoRecordingIsAvailable(bool& available) {
  available = true;
  return 0;
}

// The recording counterpart of SetStereoPlayout, with its own list and count, so the two
// directions can differ.
int32_t AudioDeviceWindowsCore::SetStereoRecording(bool enable) {
  CriticalSectionScoped lock(&_critSect);
  _recChannelsPrioList[0] = enable ? 2 : 1;
  _recChannelsPrioList[1] = enable ? 1 : 2;
  _recChannels = enable ? 2 : 1;
  return 0;
}

int32_t AudioDeviceWindowsCore::StereoRecording(bool& enabled) const {
  CriticalSectionScoped lock(&_critSect);
  enabled = _recChannels == 2;
  return 0;
}

int32_t AudioDeviceWindowsCore::SetPlayoutBuffer(BufferType type, uint16_t sizeMS) {
  CriticalSectionScoped lock(&_critSect);
  _playBufType = type;
  // The size matters only for a fixed buffer. For other types sizeMS is ignored and the earlier
  // fixed size is kept.
  if (type == kFixedBufferSize) {
    _playBufDelayFixed = sizeMS;
  }
  return 0;
}

int32_t AudioDeviceWindowsCore::PlayoutBuffer(BufferType& type, uint16_t& sizeMS) const {
  CriticalSectionScoped lock(&_critSect);
  type = _playBufType;
  // A fixed buffer reports its configured size; other types report the current sound card delay,
  // since they have no set size.
  sizeMS = type != kFixedBufferSize ? static_cast<uint16_t>(_sndCardPlayDelay.load())
                                    : _playBufDelayFixed;
  return 0;
}

int32_t AudioDeviceWindowsCore::PlayoutDelay(uint16_t& delayMS) const {
  CriticalSectionScoped lock(&_critSect);
  delayMS = static_cast<uint16_t>(_sndCardPlayDelay.load());
  return 0;
}

// The volume-reading thread polls this flag on each pass, so a change takes effect at its next
// pass, about a second later at most, without restarting the thread.
int32_t AudioDeviceWindowsCore::SetAGC(bool enable) {
  CriticalSectionScoped lock(&_critSect);
  _AGC = enable;
  return 0;
}

bool AudioDeviceWindowsCore::AGC() const {
  CriticalSectionScoped lock(&_critSect);
  return _AGC;
}

// A Windows thread entry cannot be a non-static member, so the object travels as the context
// pointer. It must outlive the thread.
DWORD WINAPI AudioDeviceWindowsCore::GetVolumeThread(void* context) {
  return static_cast<AudioDeviceWindowsCore*>(context)->_DoGetVolumeThread();
}

DWORD WINAPI AudioDeviceWindowsCore::SetVolumeThread(void* context) {
  return static_cast<AudioDeviceWindowsCore*>(context)->_DoSetVolumeThread();
}

// Samples the level once before the first wait, then about once a second until shutdown. If gain
// control is off or the read fails, the last stored level and its valid flag stay as they are.
DWORD AudioDeviceWindowsCore::_DoGetVolumeThread() {
  while (true) {
    uint32_t level = 0;
    // AGC and MicrophoneVolume each take and release the device lock themselves. The short circuit
    // leaves the endpoint alone while gain control is off.
    if (AGC() && MicrophoneVolume(level) == 0) {
      // The capture thread hands the level to the device buffer with the block's other side
      // information: the buffer reads it on that thread without a lock.
      CriticalSectionScoped lock(&_critSect);
      _currentMicLevel = level;
      _currentMicLevelValid = true;
    }
    // The wait is both the polling interval and the stop signal, so shutdown does not have to sit
    // out the second. The device lock is already released here; holding it would block the other
    // operations for the whole wait.
    const DWORD waitResult = WaitForSingleObject(_hShutdownCaptureEvent, 1000);
    if (waitResult == WAIT_OBJECT_0) {
      return 0;
    }
    if (waitResult != WAIT_TIMEOUT) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "  unknown wait termination on get volume thread");
      return static_cast<DWORD>(-1);
    }
  }
}

DWORD AudioDeviceWindowsCore::_DoSetVolumeThread() {
  // Order matters: when both events are signaled, the wait reports the lowest index, so shutdown
  // wins over a pending volume change.
  const HANDLE waitArray[2] = {_hShutdownCaptureEvent, _hSetCaptureVolumeEvent};
  while (true) {
    const DWORD waitResult = WaitForMultipleObjects(2, waitArray, FALSE, INFINITE);
    if (waitResult == WAIT_OBJECT_0) {
      return 0;
    }
    // Index 1 is the volume request. Other results, such as a failed wait, end the thread, since
    // retrying could spin without pause.
    if (waitResult != WAIT_OBJECT_0 + 1) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "  unknown wait termination on set volume thread");
      return static_cast<DWORD>(-1);
    }
    uint16_t level = 0;
    {
      CriticalSectionScoped lock(&_critSect);
      // Copied under the lock, which is released before SetMicrophoneVolume takes it again. Only
      // the newest level counts: if it goes from 100 to 120 before this read, 100 is never
      // applied.
      level = _newMicLevel;
    }
    // A failure is traced and the loop goes on, so one refused level does not stop later requests.
    if (SetMicrophoneVolume(level) == -1) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "  the required modification of the microphone volume failed");
    }
  }
}

}  // namespace sonavel
