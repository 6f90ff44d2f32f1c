// What the loopback and microphone capture streams share: client set-up and format negotiation
// (the format search and the mix-format dump serve render too), thread start-up and shut-down,
// staging of packets and delivery of 10 ms blocks to the device buffer.
#include <algorithm>
#include <cstring>
#include <new>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "platform/core_audio/application_loopback.h"
#include "platform/kernel/thread_name.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// The sample rates tried for a stream, in order of preference.
constexpr uint32_t kPcmRates[] = {48000, 44100, 16000, 96000, 32000, 8000};

// Describes interleaved 16-bit samples, two bytes per channel: stereo at 48000 Hz gives a block
// align of 4 and 192000 bytes per second.
void FillPcmFormat(WAVEFORMATEX* format, uint32_t rate, uint16_t channels) {
  format->wFormatTag = WAVE_FORMAT_PCM;
  format->wBitsPerSample = 16;
  format->cbSize = 0;
  format->nChannels = channels;
  format->nSamplesPerSec = rate;
  format->nBlockAlign = static_cast<uint16_t>(channels * 2);
  format->nAvgBytesPerSec = format->nBlockAlign * rate;
}

}  // namespace

// The factor turns counter ticks into units of 100 ns, the unit WASAPI uses for packet times: a
// counter at 2.5 MHz gives 4.0. Refusing a frequency of zero or less keeps this division, and the
// load calculation in _DeliverStagedBlocks, from dividing by zero.
int32_t AudioDeviceWindowsCore::_ReadPerformanceFrequency() {
  LARGE_INTEGER frequency{};
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) {
    return -1;
  }
  _perfCounterFreq = frequency.QuadPart;
  _perfCounterFactor = 10000000.0 / static_cast<double>(frequency.QuadPart);
  return 0;
}

void AudioDeviceWindowsCore::_TraceMixFormat(const char* direction,
                                             const WAVEFORMATEX* format) const {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "Audio Engine's current %s mix format:", direction);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "wFormatTag     : 0x%X (%u)", format->wFormatTag,
               format->wFormatTag);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nChannels      : %d", format->nChannels);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nSamplesPerSec : %d",
               static_cast<int>(format->nSamplesPerSec));
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nAvgBytesPerSec: %d",
               static_cast<int>(format->nAvgBytesPerSec));
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nBlockAlign    : %d", format->nBlockAlign);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "wBitsPerSample : %d", format->wBitsPerSample);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "cbSize         : %d", format->cbSize);
}

// Tries both channel counts at one rate before moving to the next rate, twelve combinations at
// most. When none is accepted, `format` is left holding the last one tried, 8000 Hz with the
// second channel count. The caller owns *closestMatch in either case and frees it with
// CoTaskMemFree; it must be null or such an allocation on entry.
bool AudioDeviceWindowsCore::_FindPcmFormat(IAudioClient* client,
                                            const uint16_t (&channelsPrioList)[2],
                                            WAVEFORMATEX* format,
                                            WAVEFORMATEX** closestMatch) const {
  for (const uint32_t rate : kPcmRates) {
    for (const uint16_t channels : channelsPrioList) {
      FillPcmFormat(format, rate, channels);
      // Only the last suggestion is reported; earlier ones are freed as they are replaced.
      CoTaskMemFree(*closestMatch);
      *closestMatch = nullptr;
      // S_FALSE is also a success code, but it means that only a similar format would do, so the
      // test is for S_OK and not SUCCEEDED.
      if (client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, format, closestMatch) == S_OK) {
        return true;
      }
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "nChannels=%d, nSamplesPerSec=%d is not supported", channels,
                   static_cast<int>(rate));
    }
  }
  return false;
}

// These fields must match the format given to Initialize, since the capture thread sizes and cuts
// its staging buffer by them. A block is 10 ms: 480 frames at 48000 Hz, 441 at 44100 Hz. Every
// rate in kPcmRates divides by 100 without a remainder.
void AudioDeviceWindowsCore::_SetCaptureFormatFields(const WAVEFORMATEX& format) {
  _recAudioFrameSize = format.nBlockAlign;
  _recBlockSize = format.nSamplesPerSec / 100;
  _recChannels = format.nChannels;
  _recSampleRate = format.nSamplesPerSec;
  _reportedRecSampleRate = format.nSamplesPerSec;
}

bool AudioDeviceWindowsCore::_ChooseCaptureFormat(WAVEFORMATEX* format,
                                                  WAVEFORMATEX** closestMatch) {
  const bool accepted = _FindPcmFormat(_ptrClientIn, _recChannelsPrioList, format, closestMatch);
  // Without an accepted combination the last candidate goes to Initialize, which may still
  // take it. The stream fields must then describe that candidate, or the capture thread would
  // cut the packets with a stale (or zero) block size.
  _SetCaptureFormatFields(*format);
  if (!accepted) {
    return false;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Sonavel selected this capturing format:");
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "wFormatTag        : 0x%X (%u)",
               format->wFormatTag, format->wFormatTag);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nChannels         : %d", format->nChannels);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nSamplesPerSec    : %d",
               static_cast<int>(format->nSamplesPerSec));
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nAvgBytesPerSec   : %d",
               static_cast<int>(format->nAvgBytesPerSec));
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nBlockAlign       : %d", format->nBlockAlign);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "wBitsPerSample    : %d",
               format->wBitsPerSample);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "cbSize            : %d", format->cbSize);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Additional settings:");
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "_recAudioFrameSize: %d",
               static_cast<int>(_recAudioFrameSize));
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "_recBlockSize     : %d",
               static_cast<int>(_recBlockSize));
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "_recChannels      : %d",
               static_cast<int>(_recChannels));
  return true;
}

void AudioDeviceWindowsCore::_TraceInitializeFailure(const WAVEFORMATEX* closestMatch) const {
  TraceMessage(kTraceError, kTraceAudioDevice, _id, "IAudioClient::Initialize() failed:");
  if (closestMatch != nullptr) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "closest mix format: #channels=%d, samples/sec=%d, bits/sample=%d",
                 closestMatch->nChannels, static_cast<int>(closestMatch->nSamplesPerSec),
                 closestMatch->wBitsPerSample);
  } else {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "no format suggested");
  }
}

// Needs a non-null _ptrDeviceIn. The order is fixed by WASAPI: a client must be initialized before
// its buffer size, event handle or capture service can be used. Any failure releases both
// interfaces but keeps the device, so a later attempt can start over.
int32_t AudioDeviceWindowsCore::_InitCaptureClient(bool loopback) {
  // Declared up here because C++ does not allow a goto to jump forward over an initialized
  // variable into its scope.
  WAVEFORMATEX* mixFormat = nullptr;
  WAVEFORMATEX* closestMatch = nullptr;
  WAVEFORMATEX format = {};
  UINT32 bufferFrames = 0;
  HRESULT eventResult = S_OK;
  DWORD streamFlags = 0;

  SafeRelease(&_ptrClientIn);
  HRESULT hr = _ptrDeviceIn->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                      reinterpret_cast<void**>(&_ptrClientIn));
  if (FAILED(hr)) {
    goto Fail;
  }
  // Chosen while the client is still uninitialized. With no application selected the call returns
  // 0 at once and the whole device is captured. It reports failure only as -1, having traced the
  // cause itself, so a result code is supplied here for the common exit.
  if (loopback && _SelectLoopbackSession() == -1) {
    hr = E_NOINTERFACE;
    goto Fail;
  }
  hr = _ptrClientIn->GetMixFormat(&mixFormat);
  if (FAILED(hr)) {
    goto Fail;
  }
  // The mix format is only traced; the stream format comes from the candidate list.
  _TraceMixFormat("capturing", mixFormat);

  // A microphone stream is woken by the engine's buffer event. A loopback stream asks for no event
  // callback.
  streamFlags = loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK
                         : AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;
  // The search runs for both kinds of stream. Only loopback replaces a refused format; a
  // microphone goes on to Initialize with the last candidate.
  if (!_ChooseCaptureFormat(&format, &closestMatch) && loopback) {
    // An endpoint that delivers none of the candidates as they are (a 5.1 or a 192 kHz output,
    // say) is still captured: the engine converts its mix to the first preferred rate and
    // channel count, where it can.
    FillPcmFormat(&format, kPcmRates[0], _recChannelsPrioList[0]);
    // The search left the fields on its last candidate, with 80-frame blocks at 8000 Hz. The
    // stream will now run at 48000 Hz, so they have to be set again to give 480.
    _SetCaptureFormatFields(format);
    streamFlags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "no candidate is delivered as it is: asking the engine to convert to %d Hz, "
                 "%d channels",
                 static_cast<int>(format.nSamplesPerSec), format.nChannels);
  }

  // The buffer duration is in units of 100 ns, so a latency of 20 ms becomes 200000. The
  // microphone passes 0 and leaves the size to the engine.
  hr = _ptrClientIn->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlags,
                                loopback ? REFERENCE_TIME{_loopbackLatencyMs} * 10000 : 0, 0,
                                &format, nullptr);
  // A loopback stream traces every result but S_OK, a microphone stream only failures.
  if (loopback ? hr != S_OK : FAILED(hr)) {
    _TraceInitializeFailure(closestMatch);
  }
  if (FAILED(hr)) {
    goto Fail;
  }

  // Told only after Initialize has succeeded, so a failed attempt does not change the rate and
  // channel count held by the device buffer.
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
  eventResult = _ptrClientIn->SetEventHandle(_hCaptureSamplesReadyEvent);
  if (!loopback && FAILED(eventResult)) {
    hr = eventResult;
    goto Fail;
  }

  // GetService overwrites the pointer, so a capture client left from an earlier stream is released
  // first.
  SafeRelease(&_ptrCaptureClient);
  hr = _ptrClientIn->GetService(IID_IAudioCaptureClient,
                                reinterpret_cast<void**>(&_ptrCaptureClient));
  if (FAILED(hr)) {
    goto Fail;
  }

  // Set last, once both interfaces are usable: StartRecording checks this flag before it creates
  // any thread.
  _recIsInitialized = true;
  CoTaskMemFree(mixFormat);
  CoTaskMemFree(closestMatch);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "capture side is now initialized");
  return 0;

Fail:
  // CoTaskMemFree accepts null, so this exit also serves failures that come before either format
  // was allocated.
  _TraceCOMError(hr);
  CoTaskMemFree(mixFormat);
  CoTaskMemFree(closestMatch);
  SafeRelease(&_ptrClientIn);
  SafeRelease(&_ptrCaptureClient);
  return -1;
}

// Waits for the signal the capture thread gives after starting its client. On a timeout _recording
// stays false while the thread handle stays set, so a stop still joins the thread.
int32_t AudioDeviceWindowsCore::_AwaitCaptureStart() {
  if (WaitForSingleObject(_hCaptureStartedEvent, 1000) != WAIT_OBJECT_0) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "capturing did not start up properly");
    return -1;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "capture audio stream has now started...");
  _avgCPULoad = 0.0f;
  _playAcc = 0;
  _recording = true;
  // A thread that has already ended by itself keeps its own verdict.
  LoopbackState idle = LoopbackState::kIdle;
  _captureState.compare_exchange_strong(idle, LoopbackState::kCapturing);
  return 0;
}

// The thread id stored here is what lets _StopCapture recognise a call from the capture thread
// itself. Returns null when no thread could be created.
HANDLE AudioDeviceWindowsCore::_StartThread(LPTHREAD_START_ROUTINE routine, DWORD* threadId) {
  HANDLE thread = CreateThread(nullptr, 0, routine, this, 0, threadId);
  if (thread != nullptr) {
    SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL);
  }
  return thread;
}

// The handle is closed and cleared only once the thread has really ended. Callers check for null
// first, because a wait on a null handle fails and would count as a thread that did not end.
bool AudioDeviceWindowsCore::_JoinThread(HANDLE* thread, DWORD timeoutMs) {
  if (WaitForSingleObject(*thread, timeoutMs) != WAIT_OBJECT_0) {
    return false;
  }
  CloseHandle(*thread);
  *thread = nullptr;
  return true;
}

// Works in three steps: signal the shutdown under the device lock, join the threads without it,
// then clean up under it again. Returns -1 if any thread outlives its wait or if called from the
// capture thread.
int32_t AudioDeviceWindowsCore::_StopCapture(DWORD timeoutMs) {
  _Lock();
  if (_hRecThread != nullptr && GetCurrentThreadId() == _recThreadId) {
    // Called from the host's callback: the capture thread cannot wait for itself. It ends after
    // this block; a stop from another thread then reclaims it.
    SetEvent(_hShutdownCaptureEvent);
    _UnLock();
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "capture cannot be stopped from its own thread; it ends after this block");
    return -1;
  }
  // Judged by the handles and not by _recording, so threads that ended by themselves or never
  // completed their start are joined as well.
  const bool anyThread = _hRecThread != nullptr || _hGetCaptureVolumeThread != nullptr ||
                         _hSetCaptureVolumeThread != nullptr || _hDefaultWatchThread != nullptr;
  if (!anyThread) {
    // The stream was set up but never started, as after the probe in RecordingIsAvailable; there
    // is no thread to release the clients.
    if (_recIsInitialized) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "no capturing stream is active => close down WASAPI only");
      SafeRelease(&_ptrClientIn);
      SafeRelease(&_ptrCaptureClient);
      _recIsInitialized = false;
      _recording = false;
    }
    const int32_t freed = _FreeDMOStreamingResources();
    _UnLock();
    return freed;
  }

  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "closing down the sonavel_core_audio_capture_thread...");
  SetEvent(_hShutdownCaptureEvent);
  // The lock must be free during the joins: the capture thread takes it in _EndCaptureThread and
  // could otherwise never finish.
  _UnLock();

  // Threads that do not end in time keep their handles, so that a later stop (or the
  // destructor) still waits for them before anything they use goes away.
  int32_t result = 0;
  if (_hRecThread != nullptr) {
    if (_JoinThread(&_hRecThread, timeoutMs)) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "sonavel_core_audio_capture_thread is now closed");
    } else {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "failed to close down sonavel_core_audio_capture_thread");
      result = -1;
    }
  }
  if (_hDefaultWatchThread != nullptr && !_JoinThread(&_hDefaultWatchThread, timeoutMs)) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "failed to close down the default output watcher thread");
    result = -1;
  }
  if (_hGetCaptureVolumeThread != nullptr) {
    if (_JoinThread(&_hGetCaptureVolumeThread, timeoutMs)) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "  volume getter thread is now closed");
    } else {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "  failed to close down volume getter thread");
      result = -1;
    }
  }
  if (_hSetCaptureVolumeThread != nullptr) {
    if (_JoinThread(&_hSetCaptureVolumeThread, timeoutMs)) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "  volume setter thread is now closed");
    } else {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "  failed to close down volume setter thread");
      result = -1;
    }
  }
  // The clients, the flags and the shutdown event are left as they are, since a thread that is
  // still running may use the clients and has yet to see the event.
  if (result == -1) {
    return -1;
  }

  _Lock();
  // Cleared only after every thread has been joined; earlier, a thread could miss the request.
  // Left set, it would end the next capture at its first wait.
  ResetEvent(_hShutdownCaptureEvent);
  // A capture that ended by itself keeps saying why; a running one was stopped.
  LoopbackState capturing = LoopbackState::kCapturing;
  _captureState.compare_exchange_strong(capturing, LoopbackState::kStopped);
  _recIsInitialized = false;
  _recording = false;
  _sndCardRecDelay = 0;
  // The thread releases the clients when it ends; a thread that ended before starting the
  // stream may have left them.
  SafeRelease(&_ptrClientIn);
  SafeRelease(&_ptrCaptureClient);
  const int32_t freed = _FreeDMOStreamingResources();
  _UnLock();
  return freed;
}

// Has to run on the capture thread, because both the name and the MMCSS registration apply to the
// calling thread. A failed registration is only traced: capture goes on with the priority given by
// _StartThread.
void AudioDeviceWindowsCore::_PrepareCaptureThread() {
  _hMmTask = nullptr;
  SetCurrentThreadName("sonavel_core_audio_capture_thread");
  // Without this support the avrt function pointers must not be called.
  if (!_winSupportAvrt) {
    return;
  }
  DWORD taskIndex = 0;
  _hMmTask = _avSetMmThreadCharacteristicsA("Pro Audio", &taskIndex);
  if (_hMmTask != nullptr) {
    if (!_avSetMmThreadPriority(_hMmTask, AVRT_PRIORITY_CRITICAL)) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "failed to boost rec-thread using MMCSS");
    }
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "capture thread is now registered with MMCSS (taskIndex=%d)",
                 static_cast<int>(taskIndex));
  } else {
    // Read before any other call, since tracing could overwrite the thread's last error.
    const DWORD error = GetLastError();
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "failed to enable MMCSS on capture thread (err=%d)", static_cast<int>(error));
    _TraceCOMError(static_cast<HRESULT>(error));
  }
}

// Must run on the thread that registered. The null check covers a registration that was skipped or
// failed, and clearing the handle makes a second call harmless.
void AudioDeviceWindowsCore::_RevertCaptureThread() {
  if (_hMmTask != nullptr) {
    _avRevertMmThreadCharacteristics(_hMmTask);
    _hMmTask = nullptr;
  }
}

// For 1056 endpoint frames and 480-frame blocks the capacity is max(2112, 1536) = 2112 frames. For
// 200 endpoint frames it is max(400, 680) = 680, which holds 479 waiting frames plus a full
// packet.
bool AudioDeviceWindowsCore::_AllocateStaging(StagingBuffer* staging, UINT32 bufferFrames) {
  // Twice the endpoint buffer, and never less than one packet on top of an almost complete
  // block: with a short endpoint buffer a block could otherwise never be completed.
  const uint64_t frames =
      std::max<uint64_t>(2ull * bufferFrames, uint64_t{bufferFrames} + _recBlockSize);
  const uint64_t bytes = frames * _recAudioFrameSize;
  // Zero means the frame size or the frame count is not known. The upper limit also guarantees
  // that the frame count fits the 32-bit capacity field.
  if (bytes == 0 || bytes > 0x7FFFFFFFull) {
    return false;
  }
  staging->bytes = new (std::nothrow) uint8_t[bytes];
  if (staging->bytes == nullptr) {
    return false;
  }
  staging->capacityFrames = static_cast<uint32_t>(frames);
  staging->stagedFrames = 0;
  return true;
}

// Appends a packet behind the frames still waiting for a full block. What does not fit is cut from
// the end of the packet: with capacity 2112 and 2000 frames staged, a packet of 480 keeps 112 and
// loses 368. stagedFrames must not exceed the capacity, or the unsigned subtraction for the room
// would wrap.
void AudioDeviceWindowsCore::_StagePacket(StagingBuffer* staging, const BYTE* data, UINT32 frames,
                                          DWORD flags) {
  const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
  if (silent) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "AUDCLNT_BUFFERFLAGS_SILENT");
  }
  const uint32_t room = staging->capacityFrames - staging->stagedFrames;
  const uint32_t staged = std::min<uint32_t>(frames, room);
  if (staged < frames) {
    const uint32_t dropped = frames - staged;
    _droppedCaptureFrames += dropped;
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "staging buffer full: %u frames dropped",
                 dropped);
  }
  uint8_t* destination = staging->bytes + size_t{staging->stagedFrames} * _recAudioFrameSize;
  const size_t bytes = size_t{staged} * _recAudioFrameSize;
  // WASAPI says to ignore the data of a packet flagged silent. Zeros of the same length are
  // written instead of skipping it, so that the stream keeps its timing.
  if (silent || data == nullptr) {
    memset(destination, 0, bytes);
  } else {
    memcpy(destination, data, bytes);
  }
  staging->stagedFrames += staged;
  // Counts frames that were staged, not dropped ones. _DeliverStagedBlocks subtracts stagedFrames
  // from it to number the first waiting frame.
  staging->totalFrames += staged;
}

// Adds the staged audio to the age of the packet and takes off the 10 ms of one block. With 720
// frames staged, a 480-frame block and a packet 5 ms old: 15 + 5 - 10 = 10 ms. qpcPosition already
// comes in units of 100 ns, so only the current counter value is scaled. The result can be
// negative; _DeliverStagedBlocks clamps it.
int32_t AudioDeviceWindowsCore::_RecordingDelayMs(const StagingBuffer& staging,
                                                  UINT64 qpcPosition) const {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const double now100ns = static_cast<double>(now.QuadPart) * _perfCounterFactor;
  const double stagedMs = _recBlockSize != 0 ? (10 * staging.stagedFrames) / _recBlockSize : 0;
  const double ageMs = (now100ns - static_cast<double>(qpcPosition)) / 10000.0;
  return static_cast<int32_t>(stagedMs + ageMs - 10.0);
}

// Hands over every complete block and keeps the rest for the next packet. Call it with the device
// lock held; the lock is given up during each callback, so the caller must not rely on device
// state read before. False means the clients were gone after a callback and the thread has to end.
bool AudioDeviceWindowsCore::_DeliverStagedBlocks(StagingBuffer* staging, int32_t recordingDelayMs,
                                                  bool readKeyboard,
                                                  const LoopbackTimeline* timeline) {
  // A delay below zero (a fresh packet completing a block) means no delay, not 4 billion ms.
  _sndCardRecDelay = static_cast<uint32_t>(std::max(recordingDelayMs, 0));
  // With a block size of zero the loop below would never end, since stagedFrames >= 0 always
  // holds.
  if (_recBlockSize == 0) {
    return true;
  }
  const size_t blockBytes = size_t{_recBlockSize} * _recAudioFrameSize;
  while (staging->stagedFrames >= _recBlockSize) {
    if (_ptrAudioBuffer != nullptr) {
      _ptrAudioBuffer->StoreRecordedBlock(staging->bytes, _recBlockSize);
      _ptrAudioBuffer->SetDelayData(_sndCardPlayDelay,
                                    static_cast<uint32_t>(std::max(recordingDelayMs, 0)), 0);
      if (readKeyboard && _currentMicLevelValid) {
        _ptrAudioBuffer->SetCurrentMicLevel(_currentMicLevel);
      }
      _ptrAudioBuffer->SetTypingStatus(readKeyboard ? _KeyPressed() : true);
      // The stream-wide number of the block's first frame: 1440 frames in total with 960 still
      // staged gives frame 480. Worked out before the lock is given up.
      const int64_t blockTime =
          timeline != nullptr ? timeline->TimeOfFrame(staging->totalFrames - staging->stagedFrames)
                              : 0;

      LARGE_INTEGER before{};
      QueryPerformanceCounter(&before);
      {
        // The block's time takes the callback lock, which the host's callback holds while it
        // may call back into this device (StopLoopback takes the device lock): so never with
        // the device lock held.
        const ScopedDeviceUnlock unlocked(this);
        if (timeline != nullptr) {
          _ptrAudioBuffer->SetRecordedBlockTime(blockTime);
        }
        _ptrAudioBuffer->DeliverRecordedBlock();
      }
      LARGE_INTEGER after{};
      QueryPerformanceCounter(&after);
      // The measured span covers the callback and the wait to get the device lock back.
      // _CountPositionGap later compares this sum with the number of blocks delivered.
      _callbackTicksSinceRead += after.QuadPart - before.QuadPart;
      ++_blocksSinceRead;
      // The exchange takes the ticks gathered in _playAcc and clears them in one step, so
      // additions from another thread are not lost in between.
      const double elapsed =
          static_cast<double>(after.QuadPart - before.QuadPart + _playAcc.exchange(0));
      // A decaying sum: a steady cost settles at 100 times its value per block. As 100 blocks make
      // one second, 1 ms per block settles at 0.1, which is a load of 10 percent.
      _avgCPULoad = static_cast<float>(elapsed / static_cast<double>(_perfCounterFreq) +
                                       0.99 * static_cast<double>(_avgCPULoad.load()));

      // The lock was open during the callback, so a stop or another thread may have released the
      // clients. While _captureBetweenDevices is set, missing clients are expected and the
      // remaining blocks are still delivered.
      if (!_captureBetweenDevices && (_ptrCaptureClient == nullptr || _ptrClientIn == nullptr)) {
        TraceMessage(kTraceCritical, kTraceAudioDevice, _id,
                     "input state has been modified during unlocked period");
        return false;
      }
    }
    const uint32_t remaining = staging->stagedFrames - _recBlockSize;
    // The ranges can overlap, hence memmove: with 1200 frames staged and blocks of 480, the 720
    // remaining frames move down by only 480.
    memmove(staging->bytes, staging->bytes + blockBytes, size_t{remaining} * _recAudioFrameSize);
    staging->stagedFrames = remaining;
    // The next block was recorded 10 ms later, so its delay is that much shorter: 25, 15, 5, then
    // clamped to 0.
    recordingDelayMs -= 10;
  }
  return true;
}

// Compares a packet's device position with the end of the previous one. After a packet of 480
// frames at 4800 the next is expected at 5280; if it comes at 5760, 480 frames were lost. The
// stored values are copied and renewed first, so that every early return still prepares the next
// call.
void AudioDeviceWindowsCore::_CountPositionGap(UINT64 devicePosition, UINT32 frames) {
  const bool expecting = _expectingPosition;
  const uint64_t expected = _expectedPosition;
  const int64_t callbackTicks = _callbackTicksSinceRead;
  const uint32_t blocks = _blocksSinceRead;
  _expectingPosition = true;
  _expectedPosition = devicePosition + frames;
  _callbackTicksSinceRead = 0;
  _blocksSinceRead = 0;
  // The first packet has nothing to compare with. A position that repeats or goes back is no gap,
  // and the unsigned subtraction below would turn it into a huge one.
  if (!expecting || devicePosition <= expected) {
    return;
  }
  const uint64_t dropped = devicePosition - expected;
  // Each block stands for 10 ms (100000 units of 100 ns) of audio.
  const double callbackUnits = static_cast<double>(callbackTicks) * _perfCounterFactor;
  // Two blocks stand for 200000 units; callbacks that took 25 ms, or 250000 units, put the loss on
  // the host. With no block delivered since the last read, the device is named.
  const bool hostTooSlow = blocks > 0 && callbackUnits > 100000.0 * blocks;
  if (hostTooSlow) {
    // fetch_add returns the value before the addition, so `dropped` is added once more to trace
    // the new total.
    const uint64_t total = _hostSlowDroppedFrames.fetch_add(dropped) + dropped;
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "%llu frames dropped: the host's callback is too slow (%llu dropped so far)",
                 static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(total));
  } else {
    const uint64_t total = _deviceDroppedFrames.fetch_add(dropped) + dropped;
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "%llu frames dropped by the device (%llu dropped so far)",
                 static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(total));
  }
}

bool AudioDeviceWindowsCore::_KeyPressed() {
  bool pressed = false;
  // Query every key so that each one's "pressed since the last query" bit is consumed.
  for (int key = 32; key <= 143; ++key) {
    // The low bit tells of a press since the last query; whether the key is down right now is not
    // looked at.
    if ((GetAsyncKeyState(key) & 0x1) != 0) {
      pressed = true;
    }
  }
  return pressed;
}

// The last step of a capture thread. keepRecording tells a requested stop (false) from an end the
// thread came to by itself, which is recorded as an error even when hr is a success code, as after
// an event timeout. _recording and _recIsInitialized are left set, so a stop has to follow before
// the stream can be initialized again.
void AudioDeviceWindowsCore::_EndCaptureThread(HRESULT hr, bool keepRecording) {
  if (FAILED(hr)) {
    _Lock();
    if (_ptrClientIn != nullptr) {
      _ptrClientIn->Stop();
    }
    _UnLock();
    _TraceCOMError(hr);
  }

  _Lock();
  if (keepRecording) {
    if (_ptrClientIn != nullptr) {
      HRESULT result = _ptrClientIn->Stop();
      if (FAILED(result)) {
        _TraceCOMError(result);
      }
      result = _ptrClientIn->Reset();
      if (FAILED(result)) {
        _TraceCOMError(result);
      }
    }
    _recError = 1;
    const bool deviceLost =
        hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_SERVICE_NOT_RUNNING;
    // Written before the state, so that whoever sees the end state finds its result already in
    // place.
    _captureEndResult = static_cast<int32_t>(hr);
    // Anything that is neither an ended session nor a lost device counts as a plain failure,
    // including the event timeout.
    _captureState = hr == SONAVEL_E_SESSION_ENDED ? LoopbackState::kApplicationEnded
                    : deviceLost                  ? LoopbackState::kDeviceLost
                                                  : LoopbackState::kFailed;
    TraceMessage(kTraceError, kTraceUtility, _id,
                 "kRecordingError message posted: capturing thread has ended pre-maturely");
  } else {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "_Capturing thread is now terminated properly");
  }
  // Released under the device lock, since other code tests these pointers for null under the same
  // lock before using them.
  SafeRelease(&_ptrClientIn);
  SafeRelease(&_ptrCaptureClient);
  _UnLock();
}

}  // namespace sonavel
