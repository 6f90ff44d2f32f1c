// The loopback stream: capture of what a render endpoint plays. Selection, initialisation,
// start and stop, and the timer-driven capture thread.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "audio_device/win/core_audio/scoped_platform.h"
#include "platform/core_audio/application_loopback.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

int32_t AudioDeviceWindowsCore::_RefreshLoopbackDeviceList() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_RefreshLoopbackDeviceList");
  // The loopback list lives in the capture slot: the loopback stream is the capture side.
  return _StoreDeviceList(eRender, &_ptrCaptureCollection);
}

int16_t AudioDeviceWindowsCore::_LoopbackDeviceListCount() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceWindowsCore::_LoopbackDeviceListCount");
  return _CollectionCount(_ptrCaptureCollection);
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
  // The loopback list sits in the capture slot, so the capture side's lookup finds its items.
  _loopbackSession = 0;  // the device's whole mix
  const int32_t result = _SelectListDevice(eCapture, LoopbackDeviceCount(), index);
  if (result == 0) {
    _loopbackFollowsDefault = false;
  }
  return result;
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

  return _InitCaptureClient(true);
}

int32_t AudioDeviceWindowsCore::SetLoopbackLatency(uint32_t milliseconds) {
  CriticalSectionScoped lock(&_critSect);
  if (_recIsInitialized) {
    return -1;
  }
  _loopbackLatencyMs = milliseconds;
  return 0;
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
    _captureState = LoopbackState::kIdle;
    _captureEndResult = 0;
    _deviceDroppedFrames = 0;
    _hostSlowDroppedFrames = 0;
    _expectingPosition = false;
    _silenceFramesAdded = 0;
    _defaultSwitches = 0;
    _captureBetweenDevices = false;
    _clockDriftPpm = 0.0;
    _clockMeasuredSeconds = 0.0;
    _callbackTicksSinceRead = 0;
    _blocksSinceRead = 0;
    // A signal left by a start that timed out must not answer for this one.
    ResetEvent(_hCaptureStartedEvent);
    _hRecThread = _StartThread(LoopbackCaptureThread, &_recThreadId);
    if (_hRecThread == nullptr) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to create the recording thread");
      return -1;
    }
    if (_loopbackFollowsDefault && _hDefaultWatchThread == nullptr) {
      // Without the watcher a lost device is still followed; a new default is not.
      _hDefaultWatchThread = _StartDefaultWatch();
    }
  }

  return _AwaitCaptureStart();
}

int32_t AudioDeviceWindowsCore::StopLoopback() {
  {
    // Nothing runs yet: a stream that was opened stays ready for its StartLoopback.
    CriticalSectionScoped lock(&_critSect);
    if (_hRecThread == nullptr && _hGetCaptureVolumeThread == nullptr &&
        _hDefaultWatchThread == nullptr && _hSetCaptureVolumeThread == nullptr && !_recording) {
      return 0;
    }
  }
  return _StopCapture(INFINITE);
}

int32_t AudioDeviceWindowsCore::SetLoopbackCaptureOptions(const LoopbackCaptureOptions& options) {
  CriticalSectionScoped lock(&_critSect);
  if (_recording || _hRecThread != nullptr) {
    return -1;
  }
  _loopbackOptions = options;
  return 0;
}

int32_t AudioDeviceWindowsCore::GetLoopbackStatistics(LoopbackStatistics& statistics) const {
  statistics.framesOfSilenceAdded = _silenceFramesAdded.load();
  statistics.silenceAddedSeconds =
      _recSampleRate > 0 ? static_cast<double>(statistics.framesOfSilenceAdded) / _recSampleRate
                         : 0.0;
  statistics.clockDriftPpm = _clockDriftPpm.load();
  statistics.clockMeasuredSeconds = _clockMeasuredSeconds.load();
  statistics.defaultDeviceSwitches = _defaultSwitches.load();
  statistics.state = _captureState.load();
  statistics.lastResult = _captureEndResult.load();
  statistics.framesDroppedByDevice = _deviceDroppedFrames.load();
  statistics.framesDroppedHostTooSlow = _hostSlowDroppedFrames.load();
  return 0;
}

bool AudioDeviceWindowsCore::_RetryRelease(HRESULT hr, int* failures) {
  constexpr int kMaxReleaseFailures = 3;
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED || ++*failures > kMaxReleaseFailures) {
    return false;
  }
  TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
               "IAudioCaptureClient::ReleaseBuffer failed (hr=0x%08X): retried at the next poll",
               static_cast<unsigned>(hr));
  return true;
}

DWORD WINAPI AudioDeviceWindowsCore::LoopbackCaptureThread(void* context) {
  return static_cast<AudioDeviceWindowsCore*>(context)->_DoLoopbackCaptureThread();
}

bool AudioDeviceWindowsCore::_AllZero(const BYTE* data, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    if (data[i] != 0) {
      return false;
    }
  }
  return true;
}

int64_t AudioDeviceWindowsCore::_LoopbackStartTime() {
  // The stream's clock tells when its current position was reached; frame 0 lies that many
  // frames before. Without a clock the capture starts now.
  IAudioClock* clock = nullptr;
  int64_t start = -1;
  if (SUCCEEDED(_ptrClientIn->GetService(IID_IAudioClock, reinterpret_cast<void**>(&clock))) &&
      clock != nullptr) {
    UINT64 frequency = 0;
    UINT64 position = 0;
    UINT64 time = 0;
    if (SUCCEEDED(clock->GetFrequency(&frequency)) && frequency > 0 &&
        SUCCEEDED(clock->GetPosition(&position, &time)) && time > 0) {
      start =
          static_cast<int64_t>(time) - static_cast<int64_t>(static_cast<double>(position) * 1e7 /
                                                            static_cast<double>(frequency));
    }
  }
  SafeRelease(&clock);
  if (start < 0) {
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    start = static_cast<int64_t>(static_cast<double>(now.QuadPart) * _perfCounterFactor);
  }
  return start;
}

void AudioDeviceWindowsCore::_PublishTimeline(const LoopbackTimeline& timeline) {
  _clockDriftPpm = timeline.DriftPpm();
  _clockMeasuredSeconds = timeline.MeasuredSeconds();
}

bool AudioDeviceWindowsCore::_DeliverSilence(StagingBuffer* staging, uint64_t frames,
                                             const LoopbackTimeline& timeline) {
  _silenceFramesAdded += frames;
  while (frames > 0) {
    // Delivering leaves less than a block staged, and the buffer holds more than that, so
    // there is always room for the next part.
    const uint32_t room = staging->capacityFrames - staging->stagedFrames;
    const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(frames, room));
    memset(staging->bytes + size_t{staging->stagedFrames} * _recAudioFrameSize, 0,
           size_t{part} * _recAudioFrameSize);
    staging->stagedFrames += part;
    staging->totalFrames += part;
    frames -= part;
    if (!_DeliverStagedBlocks(staging, 0, false, &timeline)) {
      return false;
    }
  }
  return true;
}

DWORD AudioDeviceWindowsCore::_DoLoopbackCaptureThread() {
  bool keepRecording = true;
  HRESULT hr = S_OK;
  StagingBuffer staging;
  LoopbackTimeline timeline;

  _readSamples = 0;
  const ScopedCaptureThreadRegistration registration(this);

  const ScopedHandle timer(CreateWaitableTimer(nullptr, FALSE, nullptr));
  if (timer.get() == nullptr) {
    return static_cast<DWORD>(-1);
  }

  {
    ScopedDeviceLock lock(this);
    REFERENCE_TIME devicePeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    UINT32 bufferFrames = 0;
    REFERENCE_TIME latency = 0;
    if (_ptrClientIn == nullptr || _ptrCaptureClient == nullptr ||
        FAILED(_ptrClientIn->GetDevicePeriod(&devicePeriod, &minimumPeriod)) || devicePeriod <= 0) {
      return static_cast<DWORD>(-1);
    }
    // Poll at half the device period (or of the latency asked for): a packet is never kept
    // waiting longer than that.
    const REFERENCE_TIME pollBase =
        std::max<REFERENCE_TIME>(devicePeriod, REFERENCE_TIME{_loopbackLatencyMs} * 10000);
    const int32_t timerPeriodMs = pollBase >= 40000 ? static_cast<int32_t>(pollBase / 20000) : 1;
    LARGE_INTEGER firstDue{};
    firstDue.QuadPart = -(pollBase / 2);
    if (!SetWaitableTimer(timer.get(), &firstDue, timerPeriodMs, nullptr, nullptr, FALSE)) {
      return static_cast<DWORD>(-1);
    }

    hr = _ptrClientIn->GetBufferSize(&bufferFrames);
    if (SUCCEEDED(hr)) {
      if (!_AllocateStaging(&staging, bufferFrames)) {
        return static_cast<DWORD>(E_POINTER);
      }
      _ptrClientIn->GetStreamLatency(&latency);
      hr = _ptrClientIn->Start();
    }
    if (SUCCEEDED(hr)) {
      // Silence is added only once no packet still in flight can cover it: two periods, or
      // the stream's latency and a period when that is longer.
      const REFERENCE_TIME holdback = std::max(2 * devicePeriod, latency + devicePeriod);
      timeline.Start(_recSampleRate, _LoopbackStartTime(), devicePeriod, holdback,
                     _loopbackOptions.continuousTimeline);
    }
  }

  if (SUCCEEDED(hr)) {
    SetEvent(_hCaptureStartedEvent);
    const HANDLE waitArray[2] = {_hShutdownCaptureEvent, timer.get()};
    int emptyPolls = 0;
    // After a packet the next one is read at once: a poll period longer than a packet (a longer
    // latency) must still take every packet the period brought.
    bool readAgain = false;
    // A packet whose release failed: its frames are staged, it is released again at the next
    // pass. Only a release that keeps failing ends the capture.
    UINT32 unreleasedFrames = 0;
    int releaseFailures = 0;
    // Following the default output: a lost device (or a new default) moves the capture; while
    // no device can be opened the time line goes on, and a move is retried every 200 ms.
    const bool follow = _loopbackFollowsDefault;
    bool moveNeeded = false;
    int passesSinceMove = 0;
    const auto lostWhileFollowing = [&](HRESULT result) {
      if (follow && result == AUDCLNT_E_DEVICE_INVALIDATED) {
        moveNeeded = true;
        unreleasedFrames = 0;
        return true;
      }
      return false;
    };
    while (true) {
      if (!keepRecording) {
        const ScopedDeviceLock lock(this);
        hr = _ptrClientIn != nullptr ? _ptrClientIn->Stop() : S_OK;
        break;
      }

      // Reading again, the thread only looks whether a shutdown has come (a host callback slower
      // than the blocks would otherwise keep it reading for ever).
      const DWORD waitResult =
          WaitForMultipleObjects(2, waitArray, FALSE, readAgain ? 0 : INFINITE);
      if (waitResult == WAIT_OBJECT_0) {
        // Shutdown: this pass still drains what is waiting.
        keepRecording = false;
      } else if (waitResult != WAIT_OBJECT_0 + 1 && !(readAgain && waitResult == WAIT_TIMEOUT)) {
        TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                     "unknown wait termination on capture side");
        break;
      }
      const bool afterPacket = readAgain;
      readAgain = false;

      ScopedDeviceLock lock(this);
      if (follow) {
        ++passesSinceMove;
        if (_defaultChanged.exchange(false) || (moveNeeded && passesSinceMove >= 40)) {
          passesSinceMove = 0;
          _captureBetweenDevices = true;
          moveNeeded = !_MoveToDefaultDevice(&staging, &timeline);
          _captureBetweenDevices = moveNeeded;
          unreleasedFrames = 0;
          releaseFailures = 0;
        }
        if (moveNeeded) {
          LARGE_INTEGER now{};
          QueryPerformanceCounter(&now);
          const uint64_t silence = timeline.OnIdle(
              static_cast<int64_t>(static_cast<double>(now.QuadPart) * _perfCounterFactor));
          if (silence > 0 && staging.bytes != nullptr &&
              !_DeliverSilence(&staging, silence, timeline)) {
            break;
          }
          continue;
        }
      }
      if (_ptrCaptureClient == nullptr || _ptrClientIn == nullptr) {
        lock.Unlock();
        TraceMessage(kTraceCritical, kTraceAudioDevice, _id,
                     "input state has been modified during unlocked period");
        break;
      }

      if (unreleasedFrames != 0) {
        hr = _ptrCaptureClient->ReleaseBuffer(unreleasedFrames);
        if (FAILED(hr)) {
          if (lostWhileFollowing(hr)) {
            continue;
          }
          if (!_RetryRelease(hr, &releaseFailures)) {
            break;
          }
          continue;
        }
        unreleasedFrames = 0;
        releaseFailures = 0;
      }

      UINT32 packetFrames = 0;
      hr = _ptrCaptureClient->GetNextPacketSize(&packetFrames);
      if (lostWhileFollowing(hr)) {
        continue;
      }
      if (FAILED(hr)) {
        _ptrClientIn->Stop();
        lock.Unlock();
        // The end of a captured application's stream is the end the host asked for, no error.
        if (hr != SONAVEL_E_SESSION_ENDED) {
          printf("Capture Error!\n");
          fflush(stdout);
        }
        break;
      }
      if (packetFrames == 0) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        const uint64_t silence = timeline.OnIdle(
            static_cast<int64_t>(static_cast<double>(now.QuadPart) * _perfCounterFactor));
        if (silence > 0 && !_DeliverSilence(&staging, silence, timeline)) {
          break;
        }
        lock.Unlock();
        // Nothing has been played for a while: an audible hint on a real system.
        if (!afterPacket && ++emptyPolls > 5) {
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
      if (lostWhileFollowing(hr)) {
        continue;
      }
      if (FAILED(hr)) {
        TraceMessage(kTraceError, kTraceAudioDevice, _id,
                     "IAudioCaptureClient::GetBuffer returned AUDCLNT_E_BUFFER_ERROR, hr = 0x%08X",
                     static_cast<unsigned>(hr));
        break;
      }
      if (hr == AUDCLNT_S_BUFFER_EMPTY) {
        _ptrClientIn->Stop();
        break;
      }

      _CountPositionGap(devicePosition, frames);
      const uint64_t silence =
          timeline.OnPacket(devicePosition, static_cast<int64_t>(qpcPosition), frames,
                            (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0);
      if (silence > 0 && !_DeliverSilence(&staging, silence, timeline)) {
        break;  // the clients went away meanwhile, with the packet
      }
      // A time line ahead of the device (silence added for a stall) catches up on silence.
      uint32_t skipped = 0;
      if (timeline.AheadFrames() >= 1.0 &&
          ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr ||
           _AllZero(data, size_t{frames} * _recAudioFrameSize))) {
        skipped = timeline.SkipSilentFrames(frames);
      }
      _PublishTimeline(timeline);
      _StagePacket(&staging, data != nullptr ? data + size_t{skipped} * _recAudioFrameSize : data,
                   frames - skipped, flags);
      hr = _ptrCaptureClient->ReleaseBuffer(frames);
      if (FAILED(hr) && lostWhileFollowing(hr)) {
        hr = S_OK;  // the packet is staged; the device went with the rest
      }
      if (FAILED(hr)) {
        if (!_RetryRelease(hr, &releaseFailures)) {
          break;
        }
        unreleasedFrames = frames;
      }
      _readSamples += frames;
      if (!_DeliverStagedBlocks(&staging, _RecordingDelayMs(staging, qpcPosition), false,
                                &timeline)) {
        break;
      }
      lock.Unlock();
      emptyPolls = 0;
      readAgain = keepRecording && unreleasedFrames == 0;
    }
  }

  _EndCaptureThread(hr, keepRecording);
  return static_cast<DWORD>(hr);
}

}  // namespace sonavel
