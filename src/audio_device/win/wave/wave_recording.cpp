// Recording: all headers queued at the start, each filled block handed to the audio device
// buffer in ring order with the delays and the clock drift, the put-back of used headers, the
// recording delay with its wrap handling and the check of the recorded rate.
#include <atomic>
#include <cstring>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/wave/audio_device_wave_win.h"
#include "system/critical_section_wrapper.h"
#include "system/event_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Runs the capture ring and reports how far reading lags behind the device. PrepareStartRecording
// queues the headers and starts the device; _DrainRecording then takes the device lock and calls
// RecProc until no filled block is left. RecProc stores a block, measures both delays and the
// drift, delivers the block with the lock released, and returns an older header to the device.
// _readSamples is compared with the device position for the delay, while the bytes summed by
// _DrainRecording let MonitorRecording judge the recorded rate.
constexpr uint32_t kFramesPerMs = 48;
constexpr uint16_t kMaxPutBackDelay = 50;
// In frames, about 1333 ms; a larger step back of the position counts as a wrap.
constexpr int32_t kBackwardStep = 64000;
constexpr uint32_t kRateCheckFrames = 240000;  // 5 s
// The 5 s of frames may take up to 5700 ms to arrive before a warning is raised; 8000 ms without
// completing them raises an error.
constexpr DWORD kRateWarningMs = 5700;
constexpr DWORD kRateErrorMs = 8000;

// Raises a recording warning or error flag (`kind`), noting when the last one is still unread.
void RaiseRecordingAlarm(int32_t id, std::atomic<uint16_t>& flag, const char* kind) {
  if (flag == 1) {
    TraceMessage(kTraceWarning, kTraceUtility, id, "pending recording %s exists", kind);
  }
  flag = 1;
}

}  // namespace

int32_t AudioDeviceWindowsWave::RecordingDelay(uint16_t& delayMS) const {
  CriticalSectionScoped lock(&_deviceLock);
  delayMS = _recordingDelayMs;
  return 0;
}

// Only a missing handle gives -1. Failing device calls are traced and the start goes on.
int32_t AudioDeviceWindowsWave::PrepareStartRecording() {
  if (_hWaveIn == nullptr) {
    return -1;
  }
  _playTimeAcc = 0;
  // A header goes back to the device four blocks after it was read, and RecProc may lengthen this
  // lag.
  _recPutBackDelay = 4;
  _recByteCount = 0;
  MMTIME position{};
  position.wType = TIME_SAMPLES;
  MMRESULT res = waveInGetPosition(_hWaveIn, &position, sizeof(position));
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "waveInGetPosition(TIME_SAMPLES) failed (err=%d)", res);
    TraceWaveInError(res);
  }
  // Taking the current position as the baseline makes the delay start from zero even if the device
  // counter does not.
  _readSamples = position.u.sample;
  _rec_samples_old = _readSamples;
  _recWrapCounter = 0;

  for (uint32_t i = 0; i < kHeaders; ++i) {
    WAVEHDR& header = _inHeaders[i];
    header.lpData = reinterpret_cast<LPSTR>(_recBlocks[i]);
    header.dwFlags = 0;
    // RecProc takes a nonzero byte count as a filled block, so this must be zero before the header
    // is queued.
    header.dwBytesRecorded = 0;
    header.dwUser = 0;
    // Two bytes for each of 480 frames per channel: 1920 bytes in stereo, the same size RecProc
    // expects of a full block.
    header.dwBufferLength = _recChannels * 960u;
    std::memset(_recBlocks[i], 0, kBlockBytes);
    res = waveInPrepareHeader(_hWaveIn, &header, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInPrepareHeader(%d) failed (err=%d)",
                   i, res);
      TraceWaveInError(res);
    }
    res = waveInAddBuffer(_hWaveIn, &header, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInAddBuffer(%d) failed (err=%d)", i,
                   res);
      TraceWaveInError(res);
    }
  }
  // Started last, so that the device has buffers waiting for the first audio.
  res = waveInStart(_hWaveIn);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInStart() failed (err=%d)", res);
    TraceWaveInError(res);
  }
  return 0;
}

// Covers key codes 32 to 143. As the bits are consumed, the answer refers to the time since the
// previous call, which RecProc makes once per block it handles when there is an audio buffer.
bool AudioDeviceWindowsWave::_KeyPressed() {
  bool pressed = false;
  for (int key = 32; key <= 143; ++key) {
    // Read every key, so that each one's "pressed since" bit is consumed.
    if ((GetAsyncKeyState(key) & 0x1) != 0) {
      pressed = true;
    }
  }
  return pressed;
}

// Handles one block with the device lock held. Returns its byte count, 0 if there is nothing to
// take yet, or -1 if the input was closed during delivery or a header could not be prepared again.
int32_t AudioDeviceWindowsWave::RecProc(int64_t& consumedTime) {
  consumedTime = 0;
  // The index is advanced at the end of a call without wrapping, so it may equal kHeaders on
  // entry.
  if (_recBlockIndex >= kHeaders) {
    _recBlockIndex = 0;
  }
  const uint32_t fullBytes = _recChannels * 2u * kBlockFrames;
  const uint16_t index = _recBlockIndex;
  const DWORD bytes = _PolledHeaderField(_inHeaders[index].dwBytesRecorded);
  if (bytes == 0) {
    return 0;
  }
  const uint32_t frames = bytes / (_recChannels * 2u);
  bool useful = bytes == fullBytes;
  if (!useful) {
    ++_partialBlockCount;
    // A partly filled block is left alone for four visits, which gives the device time to complete
    // it. On the fifth it is consumed but not delivered, so that it cannot hold up the ring.
    if (_partialBlockCount < 5) {
      return 0;
    }
    TraceMessage(kTraceDebug, kTraceUtility, _id, "nBytesRecorded=%d => don't use",
                 static_cast<int>(bytes));
  }
  _partialBlockCount = 0;

  if (_audioBuffer != nullptr) {
    _audioBuffer->StoreRecordedBlock(_inHeaders[index].lpData, frames);
  }
  // Partial blocks count too, because the device position has moved past their frames.
  _readSamples += frames;

  uint32_t writtenSamples = 0;
  uint32_t playedSamples = 0;
  const int32_t playoutDelayMs = GetPlayoutBufferDelay(writtenSamples, playedSamples);
  uint32_t readSamples = 0;
  uint32_t recSamples = 0;
  const int32_t recordingDelayMs = GetRecordingBufferDelay(readSamples, recSamples);
  // Must follow the playout measurement, which can switch to header counting. In that mode the
  // played position is not relied on and the drift is reported as 0.
  const int32_t clockDrift = _useHeader > 0 ? 0 : GetClockDrift(playedSamples, recSamples);

  if (_audioBuffer != nullptr) {
    // Set before delivery, so that the buffer holds the delays belonging to this block when it is
    // delivered.
    _audioBuffer->SetDelayData(static_cast<uint32_t>(playoutDelayMs),
                               static_cast<uint32_t>(recordingDelayMs), clockDrift);
    _audioBuffer->SetTypingStatus(_KeyPressed());
  }
  _playoutDelayMs = static_cast<uint16_t>(playoutDelayMs);
  _recordingDelayMs = static_cast<uint16_t>(recordingDelayMs);

  LARGE_INTEGER t0{};
  LARGE_INTEGER t1{};
  if (useful) {
    QueryPerformanceCounter(&t0);
    // The pointer is copied while the lock is held. Other threads can take the lock during
    // delivery, which is why the input handle is checked again afterwards.
    AudioDeviceBuffer* const audioBuffer = _audioBuffer;
    _UnLock();
    if (audioBuffer != nullptr) {
      audioBuffer->DeliverRecordedBlock();
    }
    _Lock();
    QueryPerformanceCounter(&t1);
    if (_hWaveIn == nullptr) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "input state has been modified during unlocked period");
      return -1;
    }
  }

  if (_AGC && _audioBuffer != nullptr) {
    const uint32_t newMicLevel = _audioBuffer->NewMicLevel();
    // Zero means there is no new level. The value is stored before the event is signalled, so a
    // woken thread finds it in place.
    if (newMicLevel != 0) {
      TraceMessage(kTraceStream, kTraceUtility, _id, "AGC change of volume: => new=%u",
                   newMicLevel);
      _newMicLevel = newMicLevel;
      SetEvent(_setMicVolumeEvent);
    }
  }

  if (_recBlocksHeld >= _recPutBackDelay) {
    // Adding kHeaders keeps the unsigned subtraction from going below zero near the start of the
    // ring. With a lag of 4, block 10 returns header 6.
    const uint32_t putBack = (_recBlockIndex + kHeaders - _recPutBackDelay) % kHeaders;
    WAVEHDR& header = _inHeaders[putBack];
    // Otherwise the old count would make the header look filled on the next lap, before the device
    // had written to it.
    header.dwBytesRecorded = 0;
    MMRESULT res = waveInUnprepareHeader(_hWaveIn, &header, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "waveInUnprepareHeader(%d) failed (err=%d)", putBack, res);
      TraceWaveInError(res);
    }
    res = waveInPrepareHeader(_hWaveIn, &header, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id, "waveInPrepareHeader(%d) failed (err=%d)",
                   putBack, res);
      TraceWaveInError(res);
      return -1;
    }
    res = waveInAddBuffer(_hWaveIn, &header, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id, "waveInAddBuffer(%d) failed (err=%d)",
                   putBack, res);
      TraceWaveInError(res);
      if (_recPutBackDelay < kMaxPutBackDelay) {
        // The longer lag also retries the refused header: if header 6 failed at block 10, the lag
        // becomes 5 and block 11 selects 11 - 5 = 6 again.
        ++_recPutBackDelay;
        TraceMessage(kTraceError, kTraceAudioDevice, _id, "_recPutBackDelay increased to %d",
                     _recPutBackDelay);
      } else {
        RaiseRecordingAlarm(_id, _recError, "error");
        TraceMessage(kTraceError, kTraceUtility, _id,
                     "kRecordingError message posted: _recPutBackDelay=%u", _recPutBackDelay);
      }
    }
  }
  // Counts blocks read so far, stopping one above the lag. The first four blocks return nothing,
  // and the fifth returns the first header.
  if (_recBlocksHeld < _recPutBackDelay + 1) {
    ++_recBlocksHeld;
  }
  ++_recBlockIndex;

  if (!useful) {
    return static_cast<int32_t>(bytes);
  }
  int64_t elapsed = static_cast<int32_t>(t1.u.LowPart - t0.u.LowPart);
  // A negative time, or one longer than a second's worth of ticks, is taken as a bad reading and
  // counted as zero.
  if (elapsed < 0 || elapsed > _perfFreq) {
    elapsed = 0;
  }
  consumedTime = elapsed;
  return static_cast<int32_t>(bytes);
}

// Empties the ring in one go, so that several blocks gathered since the last call are caught up.
// It does nothing when recording is off.
void AudioDeviceWindowsWave::_DrainRecording(DWORD now) {
  CriticalSectionScoped lock(&_deviceLock);
  if (!_recording) {
    return;
  }
  int counter = 10;
  int64_t ticks = 0;
  int32_t result = 0;
  while ((result = RecProc(ticks)) > 0) {
    _recByteCount += static_cast<uint32_t>(result);
    --counter;
    if (ticks != 0 && _perfFreq != 0) {
      const double load =
          static_cast<double>(_playTimeAcc + ticks) / static_cast<double>(_perfFreq);
      // Cleared once added, so the same ticks are not counted for a second block.
      _playTimeAcc = 0;
      _cpuLoad = static_cast<float>(load + 0.99 * _cpuLoad.load());
    }
    // Reaching ten blocks is only traced; the loop goes on until the ring is empty.
    if (counter == 0) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "failed to compensate for reduced MM-timer resolution");
    }
    // RecProc releases the lock during delivery, so recording may have been stopped in the
    // meantime.
    if (!_recording || _hWaveIn == nullptr) {
      break;
    }
  }
  if (result == -1) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "RecProc() failed");
  }
  _prevRecTime = now;
  MonitorRecording(now);
}

// Returns how many milliseconds the device position is ahead of the frames read. Wraps of the
// device counter are corrected first, and an implausible result makes the read count start afresh
// from the device position.
int32_t AudioDeviceWindowsWave::GetRecordingBufferDelay(uint32_t& readSamples,
                                                        uint32_t& recSamples) {
  MMTIME position{};
  position.wType = TIME_SAMPLES;
  const MMRESULT res = waveInGetPosition(_hWaveIn, &position, sizeof(position));
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInGetPosition() failed (err=%d)", res);
    TraceWaveInError(res);
  }
  readSamples = _readSamples;
  recSamples = position.u.sample;

  const int32_t recDifference = static_cast<int32_t>(_rec_samples_old - recSamples);
  if (recDifference > kBackwardStep) {
    TraceMessage(kTraceDebug, kTraceUtility, -1, "WRAP 1 (recDifference =%d)", recDifference);
    int bits = 0;
    if (_rec_samples_old <= 0x80000000u) {
      for (int n = 30; n >= 15; --n) {
        if (_rec_samples_old > (1u << n)) {
          bits = n + 1;
          break;
        }
      }
    }
    if (bits == 0) {
      TraceMessage(kTraceWarning, kTraceUtility, -1, "AEC (_rec_samples_old %d recSamples %d)",
                   static_cast<int>(_rec_samples_old), static_cast<int>(recSamples));
    } else {
      // With 134216640 frames read, an old position of 134217000 and a new one of 272, the counter
      // has 27 bits. Taking off 2^27 brings the read count to 2^32 - 1088, and 272 minus that is
      // 1360 frames, or 28 ms.
      _readSamples -= 1u << bits;
      readSamples = _readSamples;
      ++_recWrapCounter;
    }
  }

  // Limited to positions below 96000, the first 2 s after a 32-bit wrap. These returns do not
  // clear _recWrapCounter, so a run of more than 200 falls through to the fresh start below.
  if (_recWrapCounter <= 200 && recSamples < 96000) {
    bool wrapped = false;
    if (_rec_samples_old > 0x80000000u) {
      TraceMessage(kTraceDebug, kTraceUtility, -1, "WRAP 2 (_rec_samples_old %d recSamples %d)",
                   static_cast<int>(_rec_samples_old), static_cast<int>(recSamples));
      wrapped = true;
    } else if (readSamples > 0x80000000u) {
      TraceMessage(kTraceDebug, kTraceUtility, -1, "WRAP 3 (readSamples %d recSamples %d)",
                   static_cast<int>(readSamples), static_cast<int>(recSamples));
      wrapped = true;
    }
    if (wrapped) {
      ++_recWrapCounter;
      _rec_samples_old = recSamples;
      return static_cast<int32_t>((recSamples - readSamples) / kFramesPerMs);
    }
  }

  _rec_samples_old = recSamples;
  int32_t result =
      static_cast<int32_t>(recSamples - _readSamples) / static_cast<int32_t>(kFramesPerMs);
  // The cast turns a negative result into a huge number, so being behind by a millisecond or more
  // is rejected along with values above 2000 ms.
  if (static_cast<uint32_t>(result) > 2000 || _recWrapCounter > 200) {
    TraceMessage(kTraceWarning, kTraceUtility, -1, "msec_read error (res %d wrapCounter %d)",
                 result, _recWrapCounter);
    MMTIME again{};
    again.wType = TIME_SAMPLES;
    const MMRESULT mmr = waveInGetPosition(_hWaveIn, &again, sizeof(again));
    if (mmr != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceUtility, -1, "waveInGetPosition failed (mmr=%d)", mmr);
    }
    _readSamples = again.u.sample;
    _rec_samples_old = _readSamples;
    result = 20;
  }
  _recWrapCounter = 0;
  return result;
}

// Returns the frames played minus the frames recorded since the previous call, so 480 played
// against 479 recorded gives 1. A positive value means playout ran faster.
int32_t AudioDeviceWindowsWave::GetClockDrift(uint32_t plSamp, uint32_t rcSamp) {
  const auto delta = [](uint32_t now, uint32_t old) -> uint64_t {
    if (now >= old) {
      return now - old;
    }
    // The counter wrapped: at 32 bits, or at the smallest power of two not below the old value.
    uint64_t modulus = uint64_t{1} << 32;
    // An old value of 65000 and a new one of 500 give a modulus of 65536 and a step of 536 + 500 =
    // 1036 frames.
    if (old <= 0x80000000u) {
      modulus = 1;
      while (modulus < old) {
        modulus <<= 1;
      }
    }
    return modulus - old + now;
  };
  const uint64_t deltaPlayed = delta(plSamp, _clockDriftPlayOld);
  const uint64_t deltaRec = delta(rcSamp, _clockDriftRecOld);
  _clockDriftPlayOld = plSamp;
  _clockDriftRecOld = rcSamp;
  return static_cast<int32_t>(static_cast<int64_t>(deltaPlayed) - static_cast<int64_t>(deltaRec));
}

int32_t AudioDeviceWindowsWave::MonitorRecording(DWORD time) {
  const uint32_t frameBytes = _recChannels * 2u;
  if (_recByteCount / frameBytes > kRateCheckFrames) {
    // The unsigned difference stays correct when the millisecond clock wraps.
    const DWORD elapsed = time - _prevRecByteCheckTime;
    if (elapsed > kRateWarningMs) {
      RaiseRecordingAlarm(_id, _recWarning, "warning");
      TraceMessage(kTraceWarning, kTraceUtility, _id,
                   "kRecordingWarning message posted: time-_prevRecByteCheckTime=%d",
                   static_cast<int>(elapsed));
    }
    _recByteCount = 0;
    _prevRecByteCheckTime = time;
  }
  // Computed again because the branch above may have just restarted the period, in which case it
  // is 0 and no error follows the warning.
  const DWORD sinceCheck = time - _prevRecByteCheckTime;
  if (sinceCheck > kRateErrorMs) {
    RaiseRecordingAlarm(_id, _recError, "error");
    TraceMessage(kTraceError, kTraceUtility, _id,
                 "kRecordingError message posted: time-_prevRecByteCheckTime=%d",
                 static_cast<int>(sinceCheck));
    // Restarting the period spaces repeated errors by more than 8 s instead of raising one on
    // every call.
    _prevRecByteCheckTime = time;
  }
  return 0;
}

}  // namespace sonavel
