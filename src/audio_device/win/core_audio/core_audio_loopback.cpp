// The loopback stream: capture of what a render endpoint plays. Selection, initialisation,
// start and stop, and the timer-driven capture thread.
#include <cstdio>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

int32_t AudioDeviceWindowsCore::_RefreshLoopbackDeviceList() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_RefreshLoopbackDeviceList");
  if (_ptrEnumerator == nullptr) {
    _TraceCOMError(E_POINTER);
    return -1;
  }
  IMMDeviceCollection* collection = nullptr;
  const HRESULT hr = _ptrEnumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    SafeRelease(&collection);
    return -1;
  }
  // The loopback list lives in the capture slot: the loopback stream is the capture side.
  SafeRelease(&_ptrCaptureCollection);
  _ptrCaptureCollection = collection;
  return 0;
}

int16_t AudioDeviceWindowsCore::_LoopbackDeviceListCount() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_LoopbackDeviceListCount");
  if (_ptrCaptureCollection == nullptr) {
    return 0;
  }
  UINT count = 0;
  const HRESULT hr = _ptrCaptureCollection->GetCount(&count);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  return static_cast<int16_t>(count);
}

int16_t AudioDeviceWindowsCore::LoopbackDeviceCount() {
  CriticalSectionScoped lock(&_critSect);
  if (_RefreshLoopbackDeviceList() == -1) {
    return -1;
  }
  return _LoopbackDeviceListCount();
}

int32_t AudioDeviceWindowsCore::SetLoopbackDevice(uint16_t index) {
  if (_recIsInitialized) {
    return -1;
  }
  const int16_t count = LoopbackDeviceCount();
  if (count == -1) {
    return -1;
  }
  // With an empty list every index passes; the list lookup refuses it below.
  const uint32_t last = static_cast<uint32_t>(count - 1);
  if (static_cast<uint32_t>(index) > last) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "device index is out of range [0,%u]", last);
    return -1;
  }

  CriticalSectionScoped lock(&_critSect);
  SafeRelease(&_ptrDeviceIn);
  if (_GetListDevice(eCapture, index, &_ptrDeviceIn) == -1) {
    return -1;
  }
  _TraceFriendlyName(_ptrDeviceIn);
  _usingInputDeviceIndex = true;
  _inputDeviceIndex = index;
  return 0;
}

int32_t AudioDeviceWindowsCore::LoopbackIsAvailable(bool& available) {
  available = false;
  // A stream the host has set up is left alone; otherwise there is nothing to stop.
  if (!_recIsInitialized) {
    StopLoopback();
  }
  available = true;
  return 0;
}

int32_t AudioDeviceWindowsCore::InitLoopback() {
  CriticalSectionScoped lock(&_critSect);
  if (_recording) {
    return -1;
  }
  if (_recIsInitialized) {
    return 0;
  }
  if (_ReadPerformanceFrequency() == -1) {
    return -1;
  }
  if (_ptrDeviceIn == nullptr) {
    return -1;
  }

  WAVEFORMATEX* mixFormat = nullptr;
  WAVEFORMATEX* closestMatch = nullptr;
  WAVEFORMATEX format = {};
  UINT32 bufferFrames = 0;

  SafeRelease(&_ptrClientIn);
  HRESULT hr = _ptrDeviceIn->Activate(InterfaceId::kAudioClient, CLSCTX_ALL, nullptr,
                                      reinterpret_cast<void**>(&_ptrClientIn));
  if (FAILED(hr)) {
    goto Fail;
  }
  hr = _ptrClientIn->GetMixFormat(&mixFormat);
  if (FAILED(hr)) {
    goto Fail;
  }
  _TraceMixFormat("capturing", mixFormat);

  _ChooseCaptureFormat(&format, &closestMatch);

  hr = _ptrClientIn->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                &format, nullptr);
  if (hr != S_OK) {
    _TraceInitializeFailure(closestMatch);
  }
  if (FAILED(hr)) {
    goto Fail;
  }

  if (_ptrAudioBuffer != nullptr) {
    _ptrAudioBuffer->SetRecordingSampleRate(_recSampleRate);
    _ptrAudioBuffer->SetRecordingChannels(static_cast<uint8_t>(_recChannels));
  } else {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "AudioDeviceBuffer must be attached before streaming can start");
  }

  hr = _ptrClientIn->GetBufferSize(&bufferFrames);
  if (FAILED(hr)) {
    goto Fail;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "IAudioClient::GetBufferSize() => %u (<=> %u bytes)", bufferFrames,
               bufferFrames * _recAudioFrameSize);

  // A loopback client is not event driven and may refuse the event: only a timer drives it.
  _ptrClientIn->SetEventHandle(_hCaptureSamplesReadyEvent);

  SafeRelease(&_ptrCaptureClient);
  hr = _ptrClientIn->GetService(InterfaceId::kAudioCaptureClient,
                                reinterpret_cast<void**>(&_ptrCaptureClient));
  if (FAILED(hr)) {
    goto Fail;
  }

  _recIsInitialized = true;
  CoTaskMemFree(mixFormat);
  CoTaskMemFree(closestMatch);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "capture side is now initialized");
  return 0;

Fail:
  _TraceCOMError(hr);
  CoTaskMemFree(mixFormat);
  CoTaskMemFree(closestMatch);
  SafeRelease(&_ptrClientIn);
  SafeRelease(&_ptrCaptureClient);
  return -1;
}

bool AudioDeviceWindowsCore::LoopbackIsInitialized() const {
  return _recIsInitialized;
}

bool AudioDeviceWindowsCore::LoopbackIsStarted() const {
  return _recording;
}

int32_t AudioDeviceWindowsCore::StartLoopback() {
  if (!_recIsInitialized) {
    return -1;
  }
  {
    CriticalSectionScoped lock(&_critSect);
    if (_hRecThread != nullptr || _recording) {
      return 0;
    }
    _hRecThread = _StartThread(LoopbackCaptureThread);
    if (_hRecThread == nullptr) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to create the recording thread");
      return -1;
    }
  }

  if (WaitForSingleObject(_hCaptureStartedEvent, 1000) != WAIT_OBJECT_0) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "capturing did not start up properly");
    return -1;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "capture audio stream has now started...");
  _avgCPULoad = 0.0f;
  _playAcc = 0;
  _recording = true;
  return 0;
}

int32_t AudioDeviceWindowsCore::StopLoopback() {
  return _StopCapture(INFINITE);
}

DWORD AudioDeviceWindowsCore::LoopbackCaptureThread(void* context) {
  return static_cast<AudioDeviceWindowsCore*>(context)->_DoLoopbackCaptureThread();
}

DWORD AudioDeviceWindowsCore::_DoLoopbackCaptureThread() {
  bool keepRecording = true;
  HRESULT hr = S_OK;
  StagingBuffer staging;

  _readSamples = 0;
  _PrepareCaptureThread();

  HANDLE timer = CreateWaitableTimer(false);
  if (timer == nullptr) {
    _RevertCaptureThread();
    return static_cast<DWORD>(-1);
  }

  _Lock();
  REFERENCE_TIME devicePeriod = 0;
  REFERENCE_TIME minimumPeriod = 0;
  UINT32 bufferFrames = 0;
  REFERENCE_TIME latency = 0;
  if (_ptrClientIn == nullptr || _ptrCaptureClient == nullptr ||
      FAILED(_ptrClientIn->GetDevicePeriod(&devicePeriod, &minimumPeriod)) || devicePeriod <= 0) {
    _UnLock();
    CloseHandle(timer);
    _RevertCaptureThread();
    return static_cast<DWORD>(-1);
  }
  // Poll at half the device period: a packet is never kept waiting longer than that.
  const int32_t timerPeriodMs =
      devicePeriod >= 40000 ? static_cast<int32_t>(devicePeriod / 20000) : 1;
  if (!SetWaitableTimer(timer, -(devicePeriod / 2), timerPeriodMs)) {
    _UnLock();
    CloseHandle(timer);
    _RevertCaptureThread();
    return static_cast<DWORD>(-1);
  }

  hr = _ptrClientIn->GetBufferSize(&bufferFrames);
  if (FAILED(hr)) {
    _UnLock();
    goto Exit;
  }
  if (!_AllocateStaging(&staging, bufferFrames)) {
    _UnLock();
    CloseHandle(timer);
    _RevertCaptureThread();
    return static_cast<DWORD>(E_POINTER);
  }
  _ptrClientIn->GetStreamLatency(&latency);

  hr = _ptrClientIn->Start();
  if (FAILED(hr)) {
    _UnLock();
    goto Exit;
  }
  _UnLock();
  SetEvent(_hCaptureStartedEvent);

  {
    const HANDLE waitArray[2] = {_hShutdownCaptureEvent, timer};
    int emptyPolls = 0;
    while (true) {
      if (!keepRecording) {
        _Lock();
        hr = _ptrClientIn != nullptr ? _ptrClientIn->Stop() : S_OK;
        _UnLock();
        break;
      }

      const DWORD waitResult = WaitForMultipleObjects(2, waitArray, false, INFINITE);
      if (waitResult == WAIT_OBJECT_0) {
        // Shutdown: this pass still drains what is waiting.
        keepRecording = false;
      } else if (waitResult != WAIT_OBJECT_0 + 1) {
        TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                     "unknown wait termination on capture side");
        break;
      }

      _Lock();
      if (_ptrCaptureClient == nullptr || _ptrClientIn == nullptr) {
        _UnLock();
        TraceMessage(kTraceCritical, kTraceAudioDevice, _id,
                     "input state has been modified during unlocked period");
        break;
      }

      UINT32 packetFrames = 0;
      hr = _ptrCaptureClient->GetNextPacketSize(&packetFrames);
      if (FAILED(hr)) {
        _ptrClientIn->Stop();
        _UnLock();
        printf("Capture Error!\n");
        fflush(stdout);
        break;
      }
      if (packetFrames == 0) {
        _UnLock();
        // Nothing has been played for a while: an audible hint on a real system.
        if (++emptyPolls > 5) {
          Beep(0, 50);
        }
        continue;
      }

      TraceMessage(kTraceTimer, kTraceAudioDevice, 0, "currently time!");
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 devicePosition = 0;
      UINT64 qpcPosition = 0;
      hr = _ptrCaptureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition);
      if (FAILED(hr)) {
        TraceMessage(kTraceError, kTraceAudioDevice, _id,
                     "IAudioCaptureClient::GetBuffer returned AUDCLNT_E_BUFFER_ERROR, hr = 0x%08X",
                     static_cast<unsigned>(hr));
        _UnLock();
        break;
      }
      if (hr == AUDCLNT_S_BUFFER_EMPTY) {
        _ptrClientIn->Stop();
        _UnLock();
        break;
      }

      _StagePacket(&staging, data, frames, flags);
      hr = _ptrCaptureClient->ReleaseBuffer(frames);
      if (FAILED(hr)) {
        _UnLock();
        break;
      }
      _readSamples += frames;
      if (!_DeliverStagedBlocks(&staging, _RecordingDelayMs(staging, qpcPosition), false)) {
        break;
      }
      _UnLock();
      emptyPolls = 0;
    }
  }

Exit:
  _EndCaptureThread(hr, keepRecording);
  CloseHandle(timer);
  delete[] staging.bytes;
  return static_cast<DWORD>(hr);
}

}  // namespace sonavel
