// The render stream: an event-driven shared-mode client on the render endpoint, fed in whole
// 10 ms blocks from the device buffer by the render thread, which also measures the delay.
#include <cmath>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "platform/kernel/thread_name.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

// Reopens the selected output and fetches its volume control. An output must have been selected
// before, and playback must not be running. InitPlayout calls this with _critSect already held, so
// that lock has to be re-entrant.
int32_t AudioDeviceWindowsCore::InitSpeaker() {
  CriticalSectionScoped lock(&_critSect);
  if (_playing || _ptrDeviceOut == nullptr) {
    return -1;
  }
  if (_usingOutputDeviceIndex) {
    const int16_t count = PlayoutDeviceCount();
    // The list can have shrunk since the selection. With no devices left, count - 1 is -1 and even
    // index 0 is refused. The old device pointer is kept in this case.
    if (static_cast<int>(_outputDeviceIndex) > count - 1) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "current device selection is invalid => unable to initialize");
      return -1;
    }
  }

  // The device is looked up afresh rather than reused, so a default output that has changed since
  // the selection is picked up here.
  SafeRelease(&_ptrDeviceOut);
  // A selection by index reads the enumerated list. Otherwise the system default is taken, in the
  // console role for kDefaultDevice and in the communications role for other values.
  const int32_t found =
      _usingOutputDeviceIndex
          ? _GetListDevice(eRender, _outputDeviceIndex, &_ptrDeviceOut)
          : _GetDefaultDevice(eRender, _outputDevice == kDefaultDevice ? eConsole : eCommunications,
                              &_ptrDeviceOut);
  if (found != 0 || _ptrDeviceOut == nullptr) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "failed to initialize the rendering enpoint device");
    // From here on the device pointer is null, which is how InitPlayout tells a lost device from a
    // mere volume failure.
    SafeRelease(&_ptrDeviceOut);
    return -1;
  }

  IAudioEndpointVolume* volume = nullptr;
  const HRESULT hr = _ptrDeviceOut->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                             reinterpret_cast<void**>(&volume));
  if (hr != S_OK || volume == nullptr) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "  failed to initialize the render volume");
    SafeRelease(&volume);
    return -1;
  }
  {
    // The new interface is obtained before this lock is taken, so volume users wait only for the
    // exchange of pointers and keep the old control if activation fails.
    CriticalSectionScoped volumeLock(&_volumeCritSect);
    SafeRelease(&_ptrRenderVolume);
    _ptrRenderVolume = volume;
  }
  _speakerIsInitialized = true;
  return 0;
}

bool AudioDeviceWindowsCore::SpeakerIsInitialized() const {
  return _speakerIsInitialized;
}

// Tries a full setup and undoes it. The return value is 0 in either case; the answer is in the
// argument alone. StopPlayout finds no thread here and just releases the clients.
int32_t AudioDeviceWindowsCore::PlayoutIsAvailable(bool& available) {
  available = false;
  // A stream the host has set up is available and left alone.
  if (_playIsInitialized) {
    available = true;
    return 0;
  }
  if (InitPlayout() == 0) {
    available = true;
    StopPlayout();
  }
  return 0;
}

// Prepares the shared-mode client up to, but not including, its start. It is refused during
// playback and does nothing if a stream is already set up. On failure both client pointers end up
// null, so a retry starts from the beginning.
int32_t AudioDeviceWindowsCore::InitPlayout() {
  CriticalSectionScoped lock(&_critSect);
  if (_playing) {
    return -1;
  }
  if (_playIsInitialized) {
    return 0;
  }
  if (_ptrDeviceOut == nullptr) {
    return -1;
  }
  // A failure is not fatal by itself, as a stream can play without a volume control. Only if the
  // device was lost as well does the null check below give up.
  if (InitSpeaker() == -1) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "InitSpeaker() failed");
  }
  if (_ptrDeviceOut == nullptr) {
    return -1;
  }

  // Declared ahead of the first goto because a jump to Fail may not cross an initialisation. Null
  // is also what lets Fail free them at any stage, since CoTaskMemFree ignores null.
  WAVEFORMATEX* mixFormat = nullptr;
  WAVEFORMATEX* closestMatch = nullptr;
  WAVEFORMATEX format = {};
  bool accepted = false;
  UINT32 bufferFrames = 0;

  SafeRelease(&_ptrClientOut);
  HRESULT hr = _ptrDeviceOut->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                       reinterpret_cast<void**>(&_ptrClientOut));
  if (FAILED(hr)) {
    goto Fail;
  }
  // The mix format is fetched only for the trace; the stream's format comes from the search below.
  if (SUCCEEDED(_ptrClientOut->GetMixFormat(&mixFormat))) {
    _TraceMixFormat("rendering", mixFormat);
  }

  accepted = _FindPcmFormat(_ptrClientOut, _playChannelsPrioList, &format, &closestMatch);

  // Without an accepted combination the last candidate goes to Initialize, and the stream
  // fields describe it: the render thread cuts its blocks with them.
  _playAudioFrameSize = format.nBlockAlign;
  // Frames in 10 ms: 48000 Hz gives 480 and 44100 Hz gives 441. The division is exact only for
  // rates that are multiples of 100.
  _playBlockSize = format.nSamplesPerSec / 100;
  _devicePlayBlockSize = _playBlockSize;
  _devicePlaySampleRate = format.nSamplesPerSec;
  _playSampleRate = format.nSamplesPerSec;
  _reportedPlaySampleRate = format.nSamplesPerSec;
  _playChannels = format.nChannels;
  if (accepted) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Sonavel selected this rendering format:");
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "wFormatTag         : 0x%X (%u)",
                 format.wFormatTag, format.wFormatTag);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nChannels          : %d", format.nChannels);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nSamplesPerSec     : %d",
                 static_cast<int>(format.nSamplesPerSec));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nAvgBytesPerSec    : %d",
                 static_cast<int>(format.nAvgBytesPerSec));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "nBlockAlign        : %d", format.nBlockAlign);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "wBitsPerSample     : %d",
                 format.wBitsPerSample);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "cbSize             : %d", format.cbSize);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Additional settings:");
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "_playAudioFrameSize: %d",
                 static_cast<int>(_playAudioFrameSize));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "_playBlockSize     : %d",
                 static_cast<int>(_playBlockSize));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "_playChannels      : %d",
                 static_cast<int>(_playChannels));
  }

  {
    // 44.1 kHz cannot use the engine's default buffer with whole 10 ms blocks: ask for 30 ms.
    const REFERENCE_TIME bufferDuration = _devicePlaySampleRate == 44100 ? 300000 : 0;
    hr = _ptrClientOut->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                   bufferDuration, 0, &format, nullptr);
  }
  if (FAILED(hr)) {
    _TraceInitializeFailure(closestMatch);
    goto Fail;
  }

  // Done only after the client has accepted the format, so the device buffer is never told of one
  // that was refused.
  if (_ptrAudioBuffer != nullptr) {
    _ptrAudioBuffer->SetPlayoutSampleRate(_playSampleRate);
    _ptrAudioBuffer->SetPlayoutChannels(static_cast<uint8_t>(_playChannels));
  } else {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "AudioDeviceBuffer must be attached before streaming can start");
  }

  if (SUCCEEDED(_ptrClientOut->GetBufferSize(&bufferFrames))) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "IAudioClient::GetBufferSize() => %u (<=> %u bytes)", bufferFrames,
                 bufferFrames * _playAudioFrameSize);
  }

  // A client initialised with the event flag cannot start until it has an event. The engine
  // signals it whenever it wants more data, and the render thread waits on it.
  hr = _ptrClientOut->SetEventHandle(_hRenderSamplesReadyEvent);
  if (FAILED(hr)) {
    goto Fail;
  }

  SafeRelease(&_ptrRenderClient);
  // Services can be requested only from an initialised client, so this has to follow Initialize.
  hr = _ptrClientOut->GetService(IID_IAudioRenderClient,
                                 reinterpret_cast<void**>(&_ptrRenderClient));
  if (FAILED(hr)) {
    goto Fail;
  }

  _playIsInitialized = true;
  CoTaskMemFree(mixFormat);
  CoTaskMemFree(closestMatch);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "render side is now initialized");
  return 0;

// Each jump here leaves the failing call's result in hr, so the trace names the real cause. The
// stream fields keep the attempted format, but _playIsInitialized stays false and StartPlayout
// therefore refuses.
Fail:
  _TraceCOMError(hr);
  CoTaskMemFree(mixFormat);
  CoTaskMemFree(closestMatch);
  SafeRelease(&_ptrClientOut);
  SafeRelease(&_ptrRenderClient);
  return -1;
}

bool AudioDeviceWindowsCore::PlayoutIsInitialized() const {
  return _playIsInitialized;
}

bool AudioDeviceWindowsCore::IsPlaying() const {
  return _playing;
}

// Launches the render thread and returns 0 only once that thread reports that the stream has
// started. A call while a thread handle exists returns 0 without launching another.
int32_t AudioDeviceWindowsCore::StartPlayout() {
  if (!_playIsInitialized) {
    return -1;
  }
  {
    CriticalSectionScoped lock(&_critSect);
    if (_hPlayThread != nullptr || _playing) {
      return 0;
    }
    // Clears a signal left by an earlier thread that started only after its caller had stopped
    // waiting; it would otherwise pass for this thread's own.
    ResetEvent(_hRenderStartedEvent);
    _hPlayThread = _StartThread(RenderThread);
    if (_hPlayThread == nullptr) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to create the playout thread");
      return -1;
    }
  }

  // The lock must be free here, since the render thread takes it before it starts the client and
  // signals. A thread that fails early never signals, so the full second passes. Its handle is
  // kept, and StopPlayout joins it.
  if (WaitForSingleObject(_hRenderStartedEvent, 1000) != WAIT_OBJECT_0) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "rendering did not start up properly");
    return -1;
  }
  _playing = true;
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "rendering audio stream has now started...");
  return 0;
}

int32_t AudioDeviceWindowsCore::StopPlayout() {
  return _StopRender(2000);
}

// Shared by StopPlayout, which waits up to two seconds, and by Terminate and the destructor, which
// wait without limit because they destroy what the thread uses.
int32_t AudioDeviceWindowsCore::_StopRender(DWORD timeoutMs) {
  _Lock();
  // Covers a stream that was set up but never started, as after PlayoutIsAvailable. With nothing
  // set up it simply returns 0.
  if (_hPlayThread == nullptr) {
    if (_playIsInitialized) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "no rendering stream is active => close down WASAPI only");
      SafeRelease(&_ptrClientOut);
      SafeRelease(&_ptrRenderClient);
      _playIsInitialized = false;
      _playing = false;
    }
    _UnLock();
    return 0;
  }

  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "closing down the sonavel_core_audio_render_thread...");
  SetEvent(_hShutdownRenderEvent);
  // The render thread needs this lock to stop the client and finish, so it has to be released
  // before the join.
  _UnLock();

  // A thread that does not end in time keeps its handle and the stream its state, so that a
  // later stop (or the destructor) still waits for it before the clients go away.
  if (!_JoinThread(&_hPlayThread, timeoutMs)) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "failed to close down sonavel_core_audio_render_thread");
    return -1;
  }

  CriticalSectionScoped lock(&_critSect);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "sonavel_core_audio_render_thread is now closed");
  // A thread that had already ended by itself never consumed the signal. Left set, it would stop
  // the next render thread at its first wait.
  ResetEvent(_hShutdownRenderEvent);
  SafeRelease(&_ptrClientOut);
  SafeRelease(&_ptrRenderClient);
  _playIsInitialized = false;
  _playing = false;
  if (_builtInAecEnabled && _recording) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "Recording should be stopped before playout when using the built-in AEC");
  }
  _sndCardPlayDelay = 0;
  return 0;
}

// Static entry point for the system's thread start: the context is the device itself, which must
// outlive the thread. The joins in the destructor ensure that.
DWORD WINAPI AudioDeviceWindowsCore::RenderThread(void* context) {
  return static_cast<AudioDeviceWindowsCore*>(context)->_DoRenderThread();
}

// Fills the endpoint buffer with silence, starts the client and then serves one event at a time
// until shutdown, an error or a timeout. After COM is up, the ways out meet at Exit, where
// keepPlaying still being true means that nobody asked for the end.
DWORD AudioDeviceWindowsCore::_DoRenderThread() {
  bool keepPlaying = true;
  // Mirrors whether this thread holds _critSect. It must change together with each lock and
  // unlock, because Exit relies on it to release the lock exactly once.
  bool locked = false;
  HRESULT hr = S_OK;
  HANDLE mmTask = nullptr;
  IAudioClock* clock = nullptr;
  UINT32 bufferFrames = 0;
  REFERENCE_TIME latency = 0;
  REFERENCE_TIME devicePeriod = 0;
  REFERENCE_TIME minimumPeriod = 0;
  double endpointBufferSizeMS = 0.0;
  BYTE* data = nullptr;
  // If both events are set, the wait reports the lower index, so shutdown comes before further
  // audio.
  const HANDLE waitArray[2] = {_hShutdownRenderEvent, _hRenderSamplesReadyEvent};

  const HRESULT comInit = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Returns directly because there is nothing to undo yet. The start event stays unset, and
  // StartPlayout notices the failure through its timeout.
  if (FAILED(comInit)) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to initialize COM in render thread");
    return static_cast<DWORD>(-1);
  }

  SetCurrentThreadName("sonavel_core_audio_render_thread");
  if (_winSupportAvrt) {
    DWORD taskIndex = 0;
    // Registers the thread with the multimedia scheduler so that it gets processor time under
    // load. Playback continues without it if this fails.
    mmTask = _avSetMmThreadCharacteristicsA("Pro Audio", &taskIndex);
    if (mmTask != nullptr) {
      if (!_avSetMmThreadPriority(mmTask, AVRT_PRIORITY_CRITICAL)) {
        TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                     "failed to boost play-thread using MMCSS");
      }
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "render thread is now registered with MMCSS (taskIndex=%d)",
                   static_cast<int>(taskIndex));
    } else {
      const DWORD error = GetLastError();
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "failed to enable MMCSS on render thread (err=%d)", static_cast<int>(error));
      _TraceCOMError(static_cast<HRESULT>(error));
    }
  }

  _Lock();
  locked = true;
  // The zero checks protect the divisions by block size and sample rate further down. The setup
  // may also have been released between the thread's launch and this lock.
  if (_ptrClientOut == nullptr || _ptrRenderClient == nullptr || _playBlockSize == 0 ||
      _devicePlayBlockSize == 0 || _devicePlaySampleRate == 0) {
    hr = E_POINTER;
    goto Exit;
  }
  hr = _ptrClientOut->GetBufferSize(&bufferFrames);
  if (FAILED(hr)) {
    goto Exit;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[REND] size of buffer       : %u",
               bufferFrames);

  _ptrClientOut->GetStreamLatency(&latency);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[REND] max stream latency   : %u (%3.2f ms)",
               static_cast<unsigned>(latency), static_cast<double>(latency) / 10000.0);
  _ptrClientOut->GetDevicePeriod(&devicePeriod, &minimumPeriod);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[REND] device period        : %u (%3.2f ms)",
               static_cast<unsigned>(devicePeriod), static_cast<double>(devicePeriod) / 10000.0);

  _writtenSamples = 0;
  {
    // A first estimate in milliseconds, kept until the clock gives a measured value. With no
    // latency, a period of 100000 (10 ms), a buffer of 1056 frames and blocks of 480 it is 10 + 2
    // * 10 = 30.
    const uint32_t initialDelay = static_cast<uint32_t>((latency + devicePeriod) / 10000) +
                                  (bufferFrames / _playBlockSize) * 10;
    _sndCardPlayDelay = initialDelay;
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[REND] initial delay        : %u",
                 initialDelay);
  }
  // The whole buffer's duration, used for the drain at shutdown: 10.0 * 1056 / 480 = 22 ms. The
  // floating-point factor keeps the fraction that an integer division would lose.
  endpointBufferSizeMS = 10.0 * bufferFrames / _devicePlayBlockSize;
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[REND] endpointBufferSizeMS : %3.2f",
               endpointBufferSizeMS);

  // Start from a full buffer of silence, so that the first events find room for one block.
  hr = _ptrRenderClient->GetBuffer(bufferFrames, &data);
  if (FAILED(hr)) {
    goto Exit;
  }
  hr = _ptrRenderClient->ReleaseBuffer(bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT);
  if (FAILED(hr)) {
    goto Exit;
  }
  // The opening silence counts as written, because the clock's position advances over it too; the
  // delay is the difference between the two.
  _writtenSamples += bufferFrames;

  // The clock is optional. Without it the stream plays on and the delay keeps its first estimate.
  if (FAILED(_ptrClientOut->GetService(IID_IAudioClock, reinterpret_cast<void**>(&clock)))) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "failed to get IAudioClock interface from the IAudioClient");
    clock = nullptr;
  }

  hr = _ptrClientOut->Start();
  if (FAILED(hr)) {
    goto Exit;
  }
  _UnLock();
  locked = false;
  // Signalled only after Start has succeeded and the lock is free, so a waiting StartPlayout
  // returns for a stream that really runs.
  SetEvent(_hRenderStartedEvent);

  while (keepPlaying) {
    // Half a second without an event means the endpoint has stopped asking for data. The loop then
    // ends with keepPlaying still true, which is reported below as a playout error.
    const DWORD waitResult = WaitForMultipleObjects(2, waitArray, FALSE, 500);
    if (waitResult == WAIT_OBJECT_0) {
      keepPlaying = false;
      // Let the queued audio drain before the stream stops.
      Sleep(static_cast<DWORD>(endpointBufferSizeMS + 0.5));
      _Lock();
      locked = true;
      // The lock was free during the wait and the sleep, so the client pointer is tested again
      // before use.
      hr = _ptrClientOut != nullptr ? _ptrClientOut->Stop() : S_OK;
      break;
    }
    if (waitResult == WAIT_TIMEOUT) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "render event timed out after 0.5 seconds");
      break;
    }
    if (waitResult != WAIT_OBJECT_0 + 1) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "unknown wait termination on render side");
      break;
    }

    _Lock();
    locked = true;
    if (_ptrRenderClient == nullptr || _ptrClientOut == nullptr) {
      _UnLock();
      locked = false;
      TraceMessage(kTraceCritical, kTraceAudioDevice, _id,
                   "output state has been modified during unlocked period");
      break;
    }
    UINT32 padding = 0;
    hr = _ptrClientOut->GetCurrentPadding(&padding);
    if (FAILED(hr)) {
      goto Exit;
    }
    // The guard prevents an unsigned wrap should the padding ever reach or exceed the buffer size.
    const UINT32 freeFrames = bufferFrames > padding ? bufferFrames - padding : 0;
    // Only whole blocks are written. With 1056 frames and 480 still queued, 576 are free: one
    // block goes out and the remaining 96 frames wait for a later event.
    const UINT32 blocks = freeFrames / _playBlockSize;
    for (UINT32 block = 0; block < blocks; ++block) {
      hr = _ptrRenderClient->GetBuffer(_playBlockSize, &data);
      if (FAILED(hr)) {
        goto Exit;
      }
      LARGE_INTEGER before{};
      QueryPerformanceCounter(&before);
      if (_ptrAudioBuffer != nullptr) {
        // The block is produced without the lock, so a slow source does not hold up other threads'
        // calls into the device. The price is that the clients must be checked again afterwards.
        _UnLock();
        locked = false;
        const int32_t samples = _ptrAudioBuffer->RequestPlayoutBlock(_playBlockSize);
        _Lock();
        locked = true;
        // No audio could be had. hr still holds success, so Exit traces no platform error, but the
        // thread ends as premature and raises the playout error.
        if (samples == -1) {
          _UnLock();
          locked = false;
          TraceMessage(kTraceCritical, kTraceAudioDevice, _id,
                       "failed to read data from render client");
          goto Exit;
        }
        if (_ptrRenderClient == nullptr || _ptrClientOut == nullptr) {
          _UnLock();
          locked = false;
          TraceMessage(kTraceCritical, kTraceAudioDevice, _id,
                       "output state has been modified during unlocked period");
          goto Exit;
        }
        if (samples != static_cast<int32_t>(_playBlockSize)) {
          TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "nSamples(%d) != _playBlockSize(%d)",
                       samples, static_cast<int>(_playBlockSize));
        }
        _ptrAudioBuffer->GetPlayoutData(data);
      }
      LARGE_INTEGER after{};
      QueryPerformanceCounter(&after);
      // Adds raw performance-counter ticks, not milliseconds. The span covers producing and
      // copying the block as well as waiting to get the lock back.
      _playAcc += after.QuadPart - before.QuadPart;
      // Without a buffer nothing was written: play silence rather than stale memory.
      hr = _ptrRenderClient->ReleaseBuffer(
          _playBlockSize, _ptrAudioBuffer != nullptr ? 0 : AUDCLNT_BUFFERFLAGS_SILENT);
      if (FAILED(hr)) {
        goto Exit;
      }
      // Counted only after the endpoint has accepted the block, in frames, the unit the delay
      // calculation expects.
      _writtenSamples += _playBlockSize;
    }

    if (clock != nullptr) {
      UINT64 position = 0;
      UINT64 qpcPosition = 0;
      UINT64 frequency = 0;
      hr = clock->GetPosition(&position, &qpcPosition);
      if (FAILED(hr)) {
        goto Exit;
      }
      hr = clock->GetFrequency(&frequency);
      if (FAILED(hr)) {
        goto Exit;
      }
      if (frequency != 0) {
        // Seconds written minus seconds played. With 48480 frames at 48000 Hz and a position of
        // 0.98 s this is 1.01 - 0.98, or 30 ms. A slightly negative result becomes 0, as the field
        // is unsigned.
        const double delayMs =
            1000.0 * (static_cast<double>(_writtenSamples) / _devicePlaySampleRate -
                      static_cast<double>(position) / static_cast<double>(frequency));
        _sndCardPlayDelay = delayMs > 0.0 ? static_cast<uint32_t>(std::lround(delayMs)) : 0;
      }
    }
    _UnLock();
    locked = false;
  }

Exit:
  SafeRelease(&clock);
  // Both branches leave the lock free. The failing one stops the client under the lock and traces
  // after releasing it.
  if (FAILED(hr)) {
    if (!locked) {
      _Lock();
      locked = true;
    }
    if (_ptrClientOut != nullptr) {
      _ptrClientOut->Stop();
    }
    _UnLock();
    locked = false;
    _TraceCOMError(hr);
  } else if (locked) {
    _UnLock();
    locked = false;
  }
  // Undoes the scheduler registration on the thread that made it. A non-null handle implies that
  // the library's functions were found.
  if (mmTask != nullptr) {
    _avRevertMmThreadCharacteristics(mmTask);
  }

  _Lock();
  // The client is stopped before the reset, because Reset fails on a running stream. A second Stop
  // after the one above does no harm.
  if (keepPlaying) {
    if (_ptrClientOut != nullptr) {
      HRESULT result = _ptrClientOut->Stop();
      if (FAILED(result)) {
        _TraceCOMError(result);
      }
      result = _ptrClientOut->Reset();
      if (FAILED(result)) {
        _TraceCOMError(result);
      }
    }
    // The thread only raises the flag for PlayoutError to report. Its handle and the stream's
    // state stay as they are until StopPlayout joins it and releases the clients.
    _playError = 1;
    TraceMessage(kTraceError, kTraceUtility, _id,
                 "kPlayoutError message posted: rendering thread has ended pre-maturely");
  } else {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "_Rendering thread is now terminated properly");
  }
  _UnLock();
  // Balances this thread's own initialisation, after the clock it obtained has been released at
  // Exit.
  CoUninitialize();
  return static_cast<DWORD>(hr);
}

}  // namespace sonavel
