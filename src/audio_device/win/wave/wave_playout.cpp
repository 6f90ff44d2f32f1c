// Playout: the block writes, the measurement of what is still queued in the output device and
// the adaptation of the fill threshold.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/wave/audio_device_wave_win.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Feeds the wave output device and decides when the next block is due. PlayProc, entered with the
// device lock held, asks GetPlayoutBufferDelay how many milliseconds are still queued, fetches a
// block when that falls below a threshold, passes it to Write and then adapts the threshold. Write
// counts the frames the device accepts, and the measurement subtracts the device position from
// that count. The recording side runs the same measurement, so both advance one shared wrap and
// drift history.
constexpr uint32_t kFramesPerMs = 48;
constexpr uint16_t kMaxPlayBufDelay = 150;
// In frames, about 1333 ms at 48 per millisecond. A smaller step back of the position is not
// treated as a wrap.
constexpr int32_t kBackwardStep = 64000;

// a - b on the 32-bit clock as a signed difference, without overflow.
int32_t Difference(uint32_t a, uint32_t b) {
  // The unsigned subtraction works modulo 2^32, so 5 - 4294967291 gives 10. The sign is right
  // while the true distance stays below 2^31.
  return static_cast<int32_t>(a - b);
}

}  // namespace

// The size is kept for the fixed mode only; with another type sizeMS is ignored and the earlier
// fixed size stays.
int32_t AudioDeviceWindowsWave::SetPlayoutBuffer(BufferType type, uint16_t sizeMS) {
  CriticalSectionScoped lock(&_deviceLock);
  _playBufMode = type;
  if (type == kFixedBufferSize) {
    _fixedPlayBufDelay = sizeMS;
  }
  return 0;
}

int32_t AudioDeviceWindowsWave::PlayoutBuffer(BufferType& type, uint16_t& sizeMS) const {
  CriticalSectionScoped lock(&_deviceLock);
  type = static_cast<BufferType>(_playBufMode);
  sizeMS = _playBufMode != kFixedBufferSize ? _playBufDelay : _fixedPlayBufDelay;
  return 0;
}

// Returns the value RecProc stored with its last block, without asking the device.
int32_t AudioDeviceWindowsWave::PlayoutDelay(uint16_t& delayMS) const {
  CriticalSectionScoped lock(&_deviceLock);
  delayMS = _playoutDelayMs;
  return 0;
}

int32_t AudioDeviceWindowsWave::CPULoad(uint16_t& load) const {
  load = static_cast<uint16_t>(100 * _cpuLoad.load());
  return 0;
}

void AudioDeviceWindowsWave::_ResetPlayoutState() {
  _playBufDelay = 80;
  _minPlayBufDelay = 25;
  _maxMinPlayBufDelay = 65;
  _playCheckInterval = 10;
  _nextPlayBlock = 0;
  _erZeroCount = 0;
  // Starting at 1700 lets the threshold begin to shrink after 301 calls, when the count passes
  // 2000, and already satisfies the "more than 30 calls" condition for raising it.
  _playProcCalls = 1700;
  _playStartupPhase = true;
  _writtenSamples = 0;
  _writtenSamplesOld = 0;
  // A large value left from an earlier run would make the first small device position look like a
  // counter wrap.
  _playedSamplesOld = 0;
  _useHeader = 0;
  _writeErrors = 0;
}

int32_t AudioDeviceWindowsWave::PrepareStartPlayout() {
  if (_hWaveOut == nullptr) {
    return -1;
  }
  // Three blocks of silence get the device going before the first real block.
  int8_t silence[kBlockBytes] = {};
  // Write queues nothing until _playIsInitialized is set, so initialization has to come before
  // this call.
  Write(silence, kBlockFrames);
  Write(silence, kBlockFrames);
  Write(silence, kBlockFrames);
  _playTimeAcc = 0;
  _playWarning = 0;
  _playError = 0;
  _driftAcc = 0;
  _prevPlayOffset = 0;
  _driftSettleCount = 20;
  // With 0 here the first measurement normally sees a gap of more than 40 ms and raises the settle
  // count to 100.
  _prevDriftTime = 0;
  return 0;
}

// Returns -1 without a handle or when the device refuses the block, and 0 without queuing anything
// while playout is not initialized. The ring index moves on success only, so a refused block's
// header is the next one tried.
int32_t AudioDeviceWindowsWave::Write(int8_t* data, uint16_t nSamples) {
  if (_hWaveOut == nullptr) {
    return -1;
  }
  if (!_playIsInitialized) {
    return 0;
  }
  // Never more than a header's buffer, whatever the block.
  const uint32_t bytes = std::min<uint32_t>(nSamples * _playChannels * 2u, kBlockBytes);
  const uint16_t block = _nextPlayBlock;
  // Callers pass local arrays that end before the device has played them, hence the copy.
  std::memcpy(_playBlocks[block], data, bytes);
  _outHeaders[block].dwBufferLength = bytes;
  const MMRESULT res = waveOutWrite(_hWaveOut, &_outHeaders[block], sizeof(WAVEHDR));
  if (res == MMSYSERR_NOERROR) {
    _writeErrors = 0;
    // Counted in frames, not bytes, because it is compared with a position requested as
    // TIME_SAMPLES.
    _writtenSamples += nSamples;
    _nextPlayBlock = static_cast<uint16_t>((_nextPlayBlock + 1) % kHeaders);
    return 0;
  }
  TraceMessage(kTraceError, kTraceAudioDevice, _id, "waveOutWrite(%d) failed (err=%d)", block, res);
  TraceWaveOutError(res);
  ++_writeErrors;
  // The eleventh failure in a row raises the error flag; one accepted block restarts the count.
  if (_writeErrors > 10) {
    if (_playError == 1) {
      TraceMessage(kTraceWarning, kTraceUtility, _id, "pending playout error exists");
    }
    _playError = 1;
    TraceMessage(kTraceError, kTraceUtility, _id, "kPlayoutError message posted: _writeErrors=%u",
                 _writeErrors);
  }
  return -1;
}

// Returns the milliseconds still queued, or 0 when not playing, in which case writtenSamples is
// left untouched. The position-based figure is checked against the number of queued headers, and
// the header count takes over for good once the position has been found to lag, until the playout
// state is reset.
int32_t AudioDeviceWindowsWave::GetPlayoutBufferDelay(uint32_t& writtenSamples,
                                                      uint32_t& playedSamples) {
  if (!_playing) {
    playedSamples = 0;
    return 0;
  }
  MMTIME position{};
  position.wType = TIME_SAMPLES;
  const MMRESULT res = waveOutGetPosition(_hWaveOut, &position, sizeof(position));
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveOutGetPosition() failed (err=%d)",
                 res);
    TraceWaveOutError(res);
  }
  writtenSamples = _writtenSamples;
  playedSamples = position.u.sample;
  // With 52800 frames written and 48000 played, 4800 frames remain, which is 100 ms.
  uint32_t msecInPlayoutBuffer = (writtenSamples - playedSamples) / kFramesPerMs;

  if (Difference(_playedSamplesOld, playedSamples) > kBackwardStep) {
    // The device's position counter wrapped at fewer than 32 bits.
    if (_playedSamplesOld <= 0x80000000u) {
      // The highest power of two below the old position gives the counter width. An old position
      // of 134217000 lies above 2^26, so the counter has 27 bits and 2^27 is taken off the written
      // count. With 134220000 written and a new position of 272, this leaves 2272 - 272 = 2000
      // frames, or 41 ms.
      for (int n = 30; n >= 15; --n) {
        if (_playedSamplesOld > (1u << n)) {
          TraceMessage(kTraceDebug, kTraceUtility, _id,
                       "msecleft() => wrap around occured: %d bits used by sound card)", n + 1);
          const uint32_t wrap = n == 31 ? 0u : (1u << (n + 1));
          _writtenSamples -= wrap;
          writtenSamples -= wrap;
          msecInPlayoutBuffer = (writtenSamples - playedSamples) / kFramesPerMs;
          break;
        }
      }
    }
  } else if (_writtenSamplesOld > 0x80000000u && writtenSamples < 96000) {
    TraceMessage(kTraceDebug, kTraceUtility, _id,
                 "  msecleft() (wrap around occured after having used all 32 bits)");
    msecInPlayoutBuffer = (writtenSamples - playedSamples) / kFramesPerMs;
  } else if (writtenSamples < 96000 && playedSamples > 0x80000000u) {
    TraceMessage(kTraceDebug, kTraceUtility, _id,
                 "  msecleft() (wrap around occured: correction of output is done)");
    // The unsigned difference holds across a full 32-bit wrap: 4800 written and 4294967200 played
    // give 4896 frames, or 102 ms.
    msecInPlayoutBuffer = (writtenSamples - playedSamples) / kFramesPerMs;
  }
  _writtenSamplesOld = writtenSamples;
  _playedSamplesOld = playedSamples;

  // Compare the device's position clock with the system clock once the queue has been steady.
  const DWORD now = timeGetTime();
  // A nearly empty queue or a long gap between measurements distorts the clock comparison, so
  // drift is not summed again until the settle count has run down.
  if (msecInPlayoutBuffer < 20 || now - _prevDriftTime > 40) {
    _driftSettleCount = 100;
  }
  if (playedSamples != 0) {
    // The offset has no meaning by itself, as the two clocks start at different points; only its
    // change between calls is used.
    const int32_t offset = Difference(playedSamples / kFramesPerMs, now);
    if (_prevPlayOffset != 0 && _driftSettleCount == 0) {
      // A leaky sum: 99% of the old value plus ten times the change in milliseconds. From zero, a
      // single step back of 21 ms gives -210 and crosses the limit of -200 below, while slow lag
      // has to build up. The 64-bit arithmetic and the clamp prevent overflow.
      const int64_t acc = static_cast<int64_t>(_driftAcc) * 990 / 1000 +
                          static_cast<int64_t>(Difference(offset, _prevPlayOffset)) * 10;
      _driftAcc = static_cast<int32_t>(std::clamp<int64_t>(acc, INT32_MIN, INT32_MAX));
    }
    _prevPlayOffset = offset;
  }
  if (_driftSettleCount > 0) {
    --_driftSettleCount;
  }
  if (_driftAcc < -200) {
    // The position falls behind the system clock: count the queued headers instead.
    ++_useHeader;
    // Cleared so that the next escalation needs fresh evidence of lag.
    _driftAcc = 0;
    if (_useHeader == 1) {
      _playWarning = 1;
      _minPlayBufDelay = 80;
      TraceMessage(kTraceInfo, kTraceUtility, -1,
                   "Modification #1: _useHeader = %d, _minPlayBufDelay = %d", _useHeader,
                   _minPlayBufDelay);
    } else if (_useHeader == 2) {
      _minPlayBufDelay = 100;
      TraceMessage(kTraceInfo, kTraceUtility, -1,
                   "Modification #2: _useHeader = %d, _minPlayBufDelay = %d", _useHeader,
                   _minPlayBufDelay);
    } else {
      TraceMessage(kTraceWarning, kTraceUtility, -1, "further actions are required!");
    }
    if (_playWarning == 1) {
      TraceMessage(kTraceWarning, kTraceUtility, _id, "pending playout warning exists");
    }
    _playWarning = 1;
    TraceMessage(kTraceWarning, kTraceUtility, _id,
                 "kPlayoutWarning message posted: switching to alternative playout delay method");
  }
  _prevDriftTime = now;

  int32_t queuedHeaders = 0;
  for (uint32_t i = 0; i < kHeaders; ++i) {
    // The flags are read through _PolledHeaderField because the driver changes them while this
    // loop runs.
    if ((_PolledHeaderField(_outHeaders[i].dwFlags) & WHDR_INQUEUE) != 0) {
      ++queuedHeaders;
    }
  }
  const int32_t msHeader = 10 * queuedHeaders;
  const auto msecLeft = static_cast<int32_t>(msecInPlayoutBuffer);

  // A position more than 50 ms below the header count is traced at every twentieth occurrence; the
  // result is not changed here.
  if (msHeader - 50 > msecLeft) {
    if (_no_of_msecleft_warnings % 20 == 0) {
      wchar_t text[300];
      std::swprintf(
          text, 300, L"writtenSamples=%i, playedSamples=%i, msecInPlayoutBuffer=%i, ms_Header=%i",
          static_cast<int>(writtenSamples), static_cast<int>(playedSamples), msecLeft, msHeader);
      TraceMessage(kTraceWarning, kTraceUtility, _id, "%ls", text);
    }
    ++_no_of_msecleft_warnings;
  }

  if (_useHeader > 0) {
    return msHeader;
  }
  if (msHeader >= msecLeft) {
    return msecLeft;
  }
  if (_no_of_msecleft_warnings % 100 == 0) {
    wchar_t text[300];
    std::swprintf(text, 300,
                  L"_no_of_msecleft_warnings=%i, msecInPlayoutBuffer=%i ms_Header=%i (minBuffer=%i "
                  L"buffersize=%i writtenSamples=%i playedSamples=%i)",
                  _no_of_msecleft_warnings, msecLeft, msHeader, _minPlayBufDelay, _playBufDelay,
                  static_cast<int>(writtenSamples), static_cast<int>(playedSamples));
    TraceMessage(kTraceWarning, kTraceUtility, _id, "%ls", text);
  }
  ++_no_of_msecleft_warnings;
  // The queue cannot hold more than its headers do, so the header count wins, less 6 ms as the
  // first header may be partly played. Three headers against a position figure of 45 ms give 24.
  return std::max(msHeader - 6, 0);
}

// Returns -1 if the output was closed while the lock was released, otherwise 0. consumedTime
// receives the performance counter ticks spent fetching the block, or 0 when none was fetched.
int32_t AudioDeviceWindowsWave::PlayProc(int64_t& consumedTime) {
  consumedTime = 0;
  ++_playProcCalls;

  uint32_t writtenSamples = 0;
  uint32_t playedSamples = 0;
  const int32_t remTimeMS = GetPlayoutBufferDelay(writtenSamples, playedSamples);
  const int32_t threshold =
      _playBufMode == kAdaptiveBufferSize ? _playBufDelay : _fixedPlayBufDelay;

  // With a threshold of 80, a block is written below 89 ms, nothing happens at exactly 89, and
  // above that only the check interval changes.
  if (remTimeMS < threshold + 9) {
    _playCheckInterval = 5;
    if (remTimeMS == 0) {
      TraceMessage(kTraceInfo, kTraceUtility, _id, "playout buffer is empty => we must adapt...");
      if (_playProcCalls > 30) {
        ++_erZeroCount;
        // Repeated empty queues raise the values in steps. From 80 and 25 the first gives 95 and
        // 35, the second 110 and 55, the third 140 and 80, with the minimum then cut to 65 at the
        // end of the call unless headers are being counted. Setting the call count to 50 lets the
        // next empty queue act at once; 0 imposes a wait of 31 calls.
        if (_erZeroCount == 2) {
          _playBufDelay += 15;
          _minPlayBufDelay += 20;
          _playProcCalls = 50;
          TraceMessage(kTraceDebug, kTraceUtility, _id,
                       "New playout states (er=0,erZero=2): minPlayBufDelay=%u, playBufDelay=%u",
                       _minPlayBufDelay, _playBufDelay);
        } else if (_erZeroCount == 3) {
          _erZeroCount = 0;
          _playBufDelay += 30;
          _minPlayBufDelay += 25;
          _playProcCalls = 0;
          TraceMessage(kTraceDebug, kTraceUtility, _id,
                       "New playout states (er=0, erZero=3): minPlayBufDelay=%u, playBufDelay=%u",
                       _minPlayBufDelay, _playBufDelay);
        } else {
          _playBufDelay += 15;
          _minPlayBufDelay += 10;
          _playProcCalls = 50;
          TraceMessage(kTraceDebug, kTraceUtility, _id,
                       "New playout states (er=0, erZero=1): minPlayBufDelay=%u, playBufDelay=%u",
                       _minPlayBufDelay, _playBufDelay);
        }
      }
    } else if (remTimeMS < _minPlayBufDelay) {
      if (_playProcCalls > 30) {
        _playBufDelay += 10;
        // During startup the count keeps running, so successive low readings can each add 10 ms;
        // later a raise is followed by a wait.
        if (!_playStartupPhase) {
          _playProcCalls = 0;
        }
        TraceMessage(kTraceDebug, kTraceUtility, _id,
                     "Playout threshold is increased: playBufDelay=%u", _playBufDelay);
      }
    } else {
      _erZeroCount = 0;
      if (remTimeMS >= threshold - 9) {
        _playCheckInterval = 10;
      }
    }

    LARGE_INTEGER t0;
    QueryPerformanceCounter(&t0);
    // Copied under the lock, since the member may change once the lock is released for the
    // request.
    AudioDeviceBuffer* const audioBuffer = _audioBuffer;
    _UnLock();
    if (audioBuffer != nullptr) {
      audioBuffer->RequestPlayoutBlock(kBlockFrames);
    }
    _Lock();
    if (_hWaveOut == nullptr) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "output state has been modified during unlocked period");
      return -1;
    }
    // The buffer may hand out up to its largest block; a header takes 1920 bytes of it.
    int8_t block[kMaxBufferSizeBytes] = {};
    // The block starts as zeros, so without an audio buffer silence is written and the device
    // stays fed.
    const int32_t nSamples = audioBuffer != nullptr ? audioBuffer->GetPlayoutData(block) : 0;
    if (nSamples != static_cast<int32_t>(kBlockFrames)) {
      TraceMessage(kTraceError, kTraceUtility, _id, "invalid number of output samples(%d)",
                   nSamples);
    }
    LARGE_INTEGER t1;
    QueryPerformanceCounter(&t1);
    consumedTime = Difference(t1.u.LowPart, t0.u.LowPart);
    Write(block, kBlockFrames);
  } else if (remTimeMS > threshold + 9) {
    _erZeroCount = 0;
    _playCheckInterval = 2;
    TraceMessage(kTraceDebug, kTraceUtility, _id,
                 "Need to check playout buffer more often (dT=%u, remTimeMS=%u)", 2, remTimeMS);
  }

  if (_playProcCalls > 2000) {
    _playStartupPhase = false;
    // After the first decrease the count restarts at 1990, so the threshold drops by 1 ms every 11
    // calls until something raises it or resets the count.
    --_playBufDelay;
    _playProcCalls = 1990;
    TraceMessage(kTraceDebug, kTraceUtility, _id, "Playout threshold is decreased: playBufDelay=%u",
                 _playBufDelay);
  }

  if (_playBufDelay < _minPlayBufDelay) {
    _playBufDelay = _minPlayBufDelay;
    TraceMessage(kTraceDebug, kTraceUtility, _id, "Playout threshold is limited to %u",
                 _minPlayBufDelay);
  }
  if (_playBufDelay > kMaxPlayBufDelay) {
    _playBufDelay = kMaxPlayBufDelay;
    TraceMessage(kTraceDebug, kTraceUtility, _id, "Playout threshold is limited to %d",
                 kMaxPlayBufDelay);
  }
  // Applied after the threshold has been lifted to the minimum, so a temporary minimum of 80 still
  // has its effect. Once headers are counted the limit is off, which keeps the raised minimums of
  // 80 and 100.
  if (_minPlayBufDelay > _maxMinPlayBufDelay && _useHeader == 0) {
    _minPlayBufDelay = _maxMinPlayBufDelay;
    TraceMessage(kTraceDebug, kTraceUtility, _id, "Minimum playout threshold is limited to %d",
                 _maxMinPlayBufDelay);
  }
  return 0;
}

}  // namespace sonavel
