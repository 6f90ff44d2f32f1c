// Recording through the voice-capture DMO: the DMO reads the chosen microphone and render
// endpoint itself and hands out 16 kHz mono blocks with the echo of what is played removed;
// a polling thread pulls them every 5 ms and passes them to the audio device buffer.
#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "audio_device/win/core_audio/media_buffer_impl.h"
#include "audio_device/win/core_audio/scoped_platform.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Configures and runs a DMO that captures and cancels echo in one step. _InitRecordingDMO applies
// the property set, fixes the output format, allocates the media buffer and streaming resources,
// and only then marks recording as initialized. The capture thread drains the DMO into that one
// reused buffer under the device lock, which it gives up only while a block is delivered.
// EnableBuiltInAEC has to come before initialization, because it refuses to change the flag
// afterwards. A failure inside the polling loop ends the thread and is left in the recording error
// and capture state fields.
HRESULT SetDmoValue(IDmoPropertyStore* store, const PROPERTYKEY& key, VarType vt, LONG value) {
  PROPVARIANT pv;
  PropVariantInit(&pv);
  pv.vt = vt;
  if (vt == VT_BOOL) {
    pv.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  } else {
    pv.lVal = value;
  }
  const HRESULT hr = store->SetValue(key, pv);
  PropVariantClear(&pv);
  return hr;
}

}  // namespace

// Only stores the choice; the DMO itself is not touched until recording is initialized. Both
// checks also apply when switching off, so a call with false fails too if there is no DMO.
int32_t AudioDeviceWindowsCore::EnableBuiltInAEC(bool enable) {
  if (_recIsInitialized) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "Attempt to set Windows AEC with recording already initialized");
    return -1;
  }
  if (_dmo == nullptr) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "Built-in AEC DMO was not initialized properly at create time");
    return -1;
  }
  _builtInAecEnabled = enable;
  return 0;
}

bool AudioDeviceWindowsCore::BuiltInAECIsEnabled() const {
  return _builtInAecEnabled;
}

// Must run before the output type is set and resources are allocated. Device indexes are positions
// in the stored endpoint lists, so a default device is first translated into such a position.
// Every path after the store is obtained reaches the single Release at the end.
int32_t AudioDeviceWindowsCore::_SetDMOProperties() {
  if (_dmo == nullptr) {
    return -1;
  }
  IDmoPropertyStore* store = nullptr;
  HRESULT hr = _dmo->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
  if (FAILED(hr) || store == nullptr) {
    _TraceCOMError(FAILED(hr) ? hr : E_POINTER);
    return -1;
  }
  // The key is held by reference, which works because the table refers to the constant keys and
  // lives only inside this call.
  struct Setting {
    const PROPERTYKEY& key;
    VarType vt;
    LONG value;
  };
  // Single-channel echo cancellation in source mode, the feature settings below in force, the
  // microphone's gain left alone, noise suppression off.
  const Setting settings[] = {
      {MFPKEY_WMAAECMA_SYSTEM_MODE, VT_I4, SINGLE_CHANNEL_AEC},
      {MFPKEY_WMAAECMA_DMO_SOURCE_MODE, VT_BOOL, 1},
      {MFPKEY_WMAAECMA_FEATURE_MODE, VT_BOOL, 1},
      {MFPKEY_WMAAECMA_MIC_GAIN_BOUNDER, VT_BOOL, 0},
      {MFPKEY_WMAAECMA_FEATR_NS, VT_I4, 0},
  };
  int32_t result = 0;
  // Stops at the first rejected property; the later steps test result and are then skipped,
  // leaving only the release of the store.
  for (const Setting& setting : settings) {
    hr = SetDmoValue(store, setting.key, setting.vt, setting.value);
    if (FAILED(hr)) {
      _TraceCOMError(hr);
      result = -1;
      break;
    }
  }
  int captureIndex = _inputDeviceIndex;
  int renderIndex = _outputDeviceIndex;
  // An index chosen explicitly is used as it is. Otherwise the default endpoint for the matching
  // role is searched in the capture list, and a missing match fails the setup instead of passing a
  // negative index on.
  if (result == 0 && !_usingInputDeviceIndex &&
      (_GetDefaultDeviceIndex(eCapture, _inputDevice == kDefaultDevice ? eConsole : eCommunications,
                              &captureIndex) == -1 ||
       captureIndex < 0)) {
    result = -1;
  }
  if (result == 0 && !_usingOutputDeviceIndex &&
      (_GetDefaultDeviceIndex(eRender, _outputDevice == kDefaultDevice ? eConsole : eCommunications,
                              &renderIndex) == -1 ||
       renderIndex < 0)) {
    result = -1;
  }
  if (result == 0) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "Capture device index: %d, render device index: %d", captureIndex, renderIndex);
    // One 32-bit value carries both positions: render in the upper half, capture in the lower.
    // Render 1 and capture 2 give 0x00010002, or 65538. The mask keeps capture bits from spilling
    // into the render half.
    const LONG packed = static_cast<LONG>((static_cast<uint32_t>(renderIndex) << 16) |
                                          (static_cast<uint32_t>(captureIndex) & 0xFFFF));
    hr = SetDmoValue(store, MFPKEY_WMAAECMA_DEVICE_INDEXES, VT_I4, packed);
    if (FAILED(hr)) {
      _TraceCOMError(hr);
      result = -1;
    }
  }
  store->Release();
  return result;
}

// Sets _recIsInitialized only as the last step, so each early return leaves recording
// uninitialized. The property step comes first because it puts the DMO into source mode and names
// the devices.
int32_t AudioDeviceWindowsCore::_InitRecordingDMO() {
  if (_SetDMOProperties() == -1) {
    return -1;
  }
  DMO_MEDIA_TYPE type = {};
  HRESULT hr = MoInitMediaType(&type, sizeof(WAVEFORMATEX));
  if (FAILED(hr)) {
    MoFreeMediaType(&type);
    _TraceCOMError(hr);
    return -1;
  }
  type.majortype = MEDIATYPE_Audio;
  type.subtype = MEDIASUBTYPE_PCM;
  type.formattype = FORMAT_WaveFormatEx;
  auto* format = reinterpret_cast<WAVEFORMATEX*>(type.pbFormat);
  format->wFormatTag = WAVE_FORMAT_PCM;
  // The dependent fields must agree: 1 channel of 16 bits is 2 bytes per frame, and 16000 frames
  // of 2 bytes are 32000 bytes per second.
  format->nChannels = 1;
  format->nSamplesPerSec = 16000;
  format->nAvgBytesPerSec = 32000;
  format->nBlockAlign = 2;
  format->wBitsPerSample = 16;
  format->cbSize = 0;

  // These fields mirror the format above and must change with it. A block of 160 frames at 16000
  // Hz lasts 10 ms, and with 2 bytes per frame the media buffer below gets 320 bytes.
  _recAudioFrameSize = 2;
  _recSampleRate = 16000;
  _reportedRecSampleRate = 16000;
  _recBlockSize = 160;
  _recChannels = 1;

  hr = _dmo->SetOutputType(0, &type, 0);
  // Frees the format block allocated by MoInitMediaType; done before the result is tested so that
  // both outcomes release it.
  MoFreeMediaType(&type);
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }

  if (_ptrAudioBuffer != nullptr) {
    _ptrAudioBuffer->SetRecordingSampleRate(_recSampleRate);
    _ptrAudioBuffer->SetRecordingChannels(static_cast<uint8_t>(_recChannels));
  } else {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "AudioDeviceBuffer must be attached before streaming can start");
  }

  MediaBufferImpl* buffer = MediaBufferImpl::Create(_recAudioFrameSize * _recBlockSize);
  if (buffer == nullptr) {
    _TraceCOMError(E_OUTOFMEMORY);
    return -1;
  }
  // This reference belongs to _mediaBuffer. A buffer left from an earlier initialization is
  // released only once its replacement exists.
  buffer->AddRef();
  SafeRelease(&_mediaBuffer);
  _mediaBuffer = buffer;

  hr = _dmo->AllocateStreamingResources();
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  _recIsInitialized = true;
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Capture side is now initialized");
  return 0;
}

// Having nothing to free counts as success: with the built-in canceller off or no DMO, the result
// is 0.
int32_t AudioDeviceWindowsCore::_FreeDMOStreamingResources() {
  if (!_builtInAecEnabled || _dmo == nullptr) {
    return 0;
  }
  const HRESULT hr = _dmo->FreeStreamingResources();
  if (FAILED(hr)) {
    _TraceCOMError(hr);
    return -1;
  }
  return 0;
}

DWORD WINAPI AudioDeviceWindowsCore::DmoCaptureThread(void* context) {
  return static_cast<AudioDeviceWindowsCore*>(context)->_DoCaptureThreadPollDMO();
}

// Signals that capture has started, then alternates between a short wait and a full drain of the
// DMO. The thread's exit code is the last HRESULT, so failures of the wait, the DMO or the buffer
// all end in the same error report. A COM failure returns earlier, without signalling the start
// event.
DWORD AudioDeviceWindowsCore::_DoCaptureThreadPollDMO() {
  const ScopedComInitialization com(COINIT_APARTMENTTHREADED);
  if (!com.Succeeded()) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "failed to initialize COM in polling DMO thread");
    return static_cast<DWORD>(-1);
  }
  HRESULT hr = S_OK;
  {
    const ScopedCaptureThreadRegistration registration(this);
    SetEvent(_hCaptureStartedEvent);

    bool keepRecording = true;
    while (keepRecording) {
      // The timeout is the normal case and sets the polling pace; the event being signalled is the
      // request to stop.
      const DWORD waitResult = WaitForSingleObject(_hShutdownCaptureEvent, 5);
      if (waitResult == WAIT_OBJECT_0) {
        break;
      }
      if (waitResult != WAIT_TIMEOUT) {
        TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                     "Unknown wait termination on capture side");
        // As an HRESULT, -1 has the sign bit set, so FAILED is true and the error branch after the
        // loop runs.
        hr = -1;
        break;
      }
      ScopedDeviceLock lock(this);
      // Repeats while the DMO reports more output, so blocks that piled up during one wait are all
      // fetched before the next.
      while (true) {
        if (_dmo == nullptr || _mediaBuffer == nullptr) {
          hr = E_POINTER;
          _TraceCOMError(hr);
          keepRecording = false;
          break;
        }
        DMO_OUTPUT_DATA_BUFFER record = {};
        record.pBuffer = _mediaBuffer;
        record.pBuffer->AddRef();
        DWORD status = 0;
        hr = _dmo->ProcessOutput(0, 1, &record, &status);
        record.pBuffer->Release();
        if (FAILED(hr)) {
          _TraceCOMError(hr);
          keepRecording = false;
          break;
        }
        BYTE* data = nullptr;
        DWORD length = 0;
        hr = _mediaBuffer->GetBufferAndLength(&data, &length);
        if (FAILED(hr)) {
          _TraceCOMError(hr);
          keepRecording = false;
          break;
        }
        // An empty result is normal when nothing is ready yet. A full buffer of 320 bytes is 320 /
        // 2 = 160 samples. The delays are zero because the DMO has already removed the echo.
        if (length > 0 && _ptrAudioBuffer != nullptr) {
          _ptrAudioBuffer->StoreRecordedBlock(data, length / _recAudioFrameSize);
          _ptrAudioBuffer->SetDelayData(0, 0, 0);
          {
            // Delivery runs outside the device lock, so the receiver's work does not hold up other
            // threads that need it. State read before this point has to be checked again
            // afterwards.
            const ScopedDeviceUnlock unlocked(this);
            _ptrAudioBuffer->DeliverRecordedBlock();
          }
          // Another thread may have torn the recording down meanwhile.
          if (_mediaBuffer == nullptr || _dmo == nullptr) {
            hr = E_POINTER;
            _TraceCOMError(hr);
            keepRecording = false;
            break;
          }
        }
        // The same buffer goes into the next ProcessOutput call, so its used length must return to
        // zero first.
        hr = _mediaBuffer->SetLength(0);
        if (FAILED(hr)) {
          _TraceCOMError(hr);
          keepRecording = false;
          break;
        }
        if ((record.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) == 0) {
          break;
        }
      }
    }
  }
  if (FAILED(hr)) {
    _recError = 1;
    // These two codes mean that the endpoint or the audio service went away; other errors are
    // recorded as a plain failure.
    const bool deviceLost =
        hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_SERVICE_NOT_RUNNING;
    _captureEndResult = static_cast<int32_t>(hr);
    _captureState = deviceLost ? LoopbackState::kDeviceLost : LoopbackState::kFailed;
    TraceMessage(kTraceError, kTraceUtility, _id,
                 "kRecordingError message posted: capturing thread has ended prematurely");
  } else {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Capturing thread is now terminated properly");
  }
  return static_cast<DWORD>(hr);
}

}  // namespace sonavel
