// The microphone capture stream: an event-driven shared-mode client on a capture endpoint,
// drained on every buffer event by its own capture thread.
#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "audio_device/win/core_audio/scoped_platform.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

// A selected device is the precondition, yet the pointer only serves as a sign: it is released and
// fetched again, by index or as the default device. When that lookup fails, _ptrDeviceIn stays
// null and InitRecording gives up. When only the volume interface fails, the device stays set and
// InitRecording goes on after a warning.
int32_t AudioDeviceWindowsCore::InitMicrophone() {
  CriticalSectionScoped lock(&_critSect);
  if (_recording || _ptrDeviceIn == nullptr) {
    return -1;
  }
  if (_usingInputDeviceIndex) {
    const int16_t count = RecordingDeviceCount();
    // With two devices index 2 is refused, since 2 > 1. A count of 0 or -1 refuses even index 0.
    if (static_cast<int>(_inputDeviceIndex) > count - 1) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "current device selection is invalid => unable to initialize");
      return -1;
    }
  }

  // The lookup writes a new pointer over the member, so the old reference has to go first.
  SafeRelease(&_ptrDeviceIn);
  const int32_t found =
      _usingInputDeviceIndex
          ? _GetListDevice(eCapture, _inputDeviceIndex, &_ptrDeviceIn)
          : _GetDefaultDevice(eCapture, _inputDevice == kDefaultDevice ? eConsole : eCommunications,
                              &_ptrDeviceIn);
  if (found != 0 || _ptrDeviceIn == nullptr) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "failed to initialize the capturing enpoint device");
    SafeRelease(&_ptrDeviceIn);
    return -1;
  }

  IAudioEndpointVolume* volume = nullptr;
  const HRESULT hr = _ptrDeviceIn->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                            reinterpret_cast<void**>(&volume));
  if (FAILED(hr) || volume == nullptr) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "  failed to initialize the capture volume");
    SafeRelease(&volume);
    return -1;
  }
  {
    // The new interface is already in hand here, so the volume lock covers just the swap, and a
    // failed activation above leaves the former interface in place.
    CriticalSectionScoped volumeLock(&_volumeCritSect);
    SafeRelease(&_ptrCaptureVolume);
    _ptrCaptureVolume = volume;
  }
  _microphoneIsInitialized = true;
  return 0;
}

bool AudioDeviceWindowsCore::MicrophoneIsInitialized() const {
  return _microphoneIsInitialized;
}

// Probes by really setting the stream up and tearing it down again. No capture thread runs at that
// point, so StopRecording takes the branch of _StopCapture that only releases the clients. The
// answer is in `available`; the return value is 0 either way.
int32_t AudioDeviceWindowsCore::RecordingIsAvailable(bool& available) {
  available = false;
  // A stream the host has set up is available and left alone.
  if (_recIsInitialized) {
    available = true;
    return 0;
  }
  if (InitRecording() == 0) {
    available = true;
    StopRecording();
  }
  return 0;
}

// Sets the stream up without starting it. A second call on an initialized stream succeeds and
// changes nothing. InitMicrophone takes the same lock on this thread, so the lock has to be
// recursive.
int32_t AudioDeviceWindowsCore::InitRecording() {
  CriticalSectionScoped lock(&_critSect);
  if (_recording) {
    return -1;
  }
  if (_recIsInitialized) {
    return 0;
  }
  // The tick factor read here is what _RecordingDelayMs and _DeliverStagedBlocks compute with
  // later.
  if (_ReadPerformanceFrequency() == -1) {
    return -1;
  }
  // A failure is not final by itself: the null check below decides, so a device without a volume
  // interface can still be captured.
  if (_ptrDeviceIn != nullptr && InitMicrophone() == -1) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "InitMicrophone() failed");
  }
  if (_ptrDeviceIn == nullptr) {
    return -1;
  }

  return _InitCaptureClient(false);
}

bool AudioDeviceWindowsCore::RecordingIsInitialized() const {
  return _recIsInitialized;
}

bool AudioDeviceWindowsCore::IsRecording() const {
  return _recording;
}

int32_t AudioDeviceWindowsCore::StartRecording() {
  if (!_recIsInitialized) {
    return -1;
  }
  {
    // The scope closes before _AwaitCaptureStart, so this lock is not held while waiting up to a
    // second for a thread that needs the device lock to start the client.
    CriticalSectionScoped lock(&_critSect);
    if (_hRecThread != nullptr || _recording) {
      return 0;
    }
    if (_builtInAecEnabled && !_playing) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "Playout must be started before recording when using the built-in AEC");
      return -1;
    }
    // Clears a signal left from an earlier start. It must come before the thread is created, or it
    // could wipe out the new thread's own signal.
    ResetEvent(_hCaptureStartedEvent);
    // _DeliverStagedBlocks passes the microphone level on only while this flag is set, so a level
    // from an earlier stream is not reported.
    _currentMicLevelValid = false;
    _hRecThread = _StartThread(MicrophoneCaptureThread, &_recThreadId);
    if (_hRecThread == nullptr) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to create the recording thread");
      return -1;
    }
    _hGetCaptureVolumeThread = CreateThread(nullptr, 0, GetVolumeThread, this, 0, nullptr);
    if (_hGetCaptureVolumeThread == nullptr) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "  failed to create the volume getter thread");
      return -1;
    }
    _hSetCaptureVolumeThread = CreateThread(nullptr, 0, SetVolumeThread, this, 0, nullptr);
    if (_hSetCaptureVolumeThread == nullptr) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "  failed to create the volume setter thread");
      return -1;
    }
  }

  return _AwaitCaptureStart();
}

// The limit applies to each thread in turn, not to the whole call: with four threads to join, the
// wait can reach 8 seconds.
int32_t AudioDeviceWindowsCore::StopRecording() {
  return _StopCapture(2000);
}

DWORD WINAPI AudioDeviceWindowsCore::MicrophoneCaptureThread(void* context) {
  return static_cast<AudioDeviceWindowsCore*>(context)->_DoMicrophoneCaptureThread();
}

// Starts the client, then moves each packet from the endpoint through the staging buffer to the
// device buffer. Leaving the wait loop with keepRecording still true means an unrequested end,
// which _EndCaptureThread reports as an error.
DWORD AudioDeviceWindowsCore::_DoMicrophoneCaptureThread() {
  bool keepRecording = true;
  HRESULT hr = S_OK;

  const ScopedComInitialization com(COINIT_APARTMENTTHREADED);
  if (!com.Succeeded()) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to initialize COM in capture thread");
    return static_cast<DWORD>(-1);
  }
  _readSamples = 0;
  const ScopedCaptureThreadRegistration registration(this);
  StagingBuffer staging;

  {
    const ScopedDeviceLock lock(this);
    UINT32 bufferFrames = 0;
    REFERENCE_TIME latency = 0;
    REFERENCE_TIME devicePeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    // Missing clients become E_POINTER, so the thread skips the loop and ends through the same
    // failure path as a refused Start.
    if (_ptrClientIn == nullptr || _ptrCaptureClient == nullptr) {
      hr = E_POINTER;
    } else {
      hr = _ptrClientIn->GetBufferSize(&bufferFrames);
    }
    if (SUCCEEDED(hr)) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[CAPT] size of buffer       : %u",
                   bufferFrames);
      if (!_AllocateStaging(&staging, bufferFrames)) {
        return static_cast<DWORD>(E_POINTER);
      }
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[CAPT] size of sync buffer  : %u [bytes]",
                   staging.capacityFrames * _recAudioFrameSize);
      _ptrClientIn->GetStreamLatency(&latency);
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "[CAPT] max stream latency   : %u (%3.2f ms)", static_cast<unsigned>(latency),
                   static_cast<double>(latency) / 10000.0);
      _ptrClientIn->GetDevicePeriod(&devicePeriod, &minimumPeriod);
      TraceMessage(
          kTraceInfo, kTraceAudioDevice, _id, "[CAPT] device period        : %u (%3.2f ms)",
          static_cast<unsigned>(devicePeriod), static_cast<double>(devicePeriod) / 10000.0);
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[CAPT] extraDelayMS         : %3.2f",
                   static_cast<double>(minimumPeriod) / 10000.0);
      // With 1056 buffer frames and a 480-frame block this shows 10 * 1056 / 480 = 22 ms.
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[CAPT] endpointBufferSizeMS : %3.2f",
                   _recBlockSize != 0 ? 10.0 * bufferFrames / _recBlockSize : 0.0);
      hr = _ptrClientIn->Start();
    }
  }

  if (SUCCEEDED(hr)) {
    // Signalled only once Start has succeeded; without it _AwaitCaptureStart times out and
    // StartRecording fails.
    SetEvent(_hCaptureStartedEvent);
    // When both events are set, the wait reports the lower index, so a shutdown wins over pending
    // samples.
    const HANDLE waitArray[2] = {_hShutdownCaptureEvent, _hCaptureSamplesReadyEvent};
    bool failed = false;
    while (keepRecording && !failed) {
      const DWORD waitResult = WaitForMultipleObjects(2, waitArray, FALSE, 500);
      if (waitResult == WAIT_OBJECT_0) {
        // Marks the end as requested, so that _EndCaptureThread leaves the error state alone.
        keepRecording = false;
        const ScopedDeviceLock lock(this);
        if (_ptrClientIn != nullptr) {
          hr = _ptrClientIn->Stop();
        }
        break;
      }
      if (waitResult == WAIT_TIMEOUT) {
        TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                     "capture event timed out after 0.5 seconds");
        break;
      }
      if (waitResult != WAIT_OBJECT_0 + 1) {
        TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                     "unknown wait termination on capture side");
        break;
      }

      // Drain every packet the endpoint holds.
      while (true) {
        // Taken anew for each packet, which lets other threads reach the device between two
        // packets of a long drain.
        ScopedDeviceLock lock(this);
        if (_ptrCaptureClient == nullptr || _ptrClientIn == nullptr) {
          lock.Unlock();
          TraceMessage(kTraceCritical, kTraceAudioDevice, _id,
                       "input state has been modified during unlocked period");
          failed = true;
          break;
        }
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 devicePosition = 0;
        UINT64 qpcPosition = 0;
        hr = _ptrCaptureClient->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition);
        // This is a success code, so the FAILED test below would not catch it. No packet was
        // handed out, so no ReleaseBuffer is due.
        if (hr == AUDCLNT_S_BUFFER_EMPTY) {
          break;
        }
        if (FAILED(hr)) {
          TraceMessage(
              kTraceError, kTraceAudioDevice, _id,
              "IAudioCaptureClient::GetBuffer returned AUDCLNT_E_BUFFER_ERROR, hr = 0x%08X",
              static_cast<unsigned>(hr));
          failed = true;
          break;
        }
        // The copy must come before ReleaseBuffer, after which `data` may no longer be read.
        _StagePacket(&staging, data, frames, flags);
        hr = _ptrCaptureClient->ReleaseBuffer(frames);
        if (FAILED(hr)) {
          failed = true;
          break;
        }
        _readSamples += frames;
        // The delay is computed after staging and so counts this packet too. Delivery drops the
        // device lock around the host's callback and returns false if the clients vanished
        // meanwhile.
        if (!_DeliverStagedBlocks(&staging, _RecordingDelayMs(staging, qpcPosition), true)) {
          failed = true;
          break;
        }
        if (_AGC && _ptrAudioBuffer != nullptr) {
          const uint32_t level = _ptrAudioBuffer->NewMicLevel();
          if (level != 0) {
            TraceMessage(kTraceStream, kTraceAudioDevice, _id, "AGC change of volume: new=%u",
                         level);
            // Stored before the event is set, so that a thread woken by it finds the new level.
            _newMicLevel = static_cast<uint16_t>(level);
            SetEvent(_hSetCaptureVolumeEvent);
          }
        }
        lock.Unlock();
        if (frames == 0) {
          break;
        }
      }
    }
  }

  _EndCaptureThread(hr, keepRecording);
  return static_cast<DWORD>(hr);
}

}  // namespace sonavel
