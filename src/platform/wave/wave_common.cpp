/*
 * Holds the process-wide state behind the wave code: counters, a table of injected faults and the
 * mask applied to reported positions. The testing functions at the end write that state;
 * InjectedFault, PositionMask and TheCounters hand it to the wave code. The fault table has a
 * mutex with an atomic flag in front, so a lookup costs one load while no fault is set. Error
 * texts, sample conversion and the format check keep no state.
 */
#include "platform/wave/wave_common.h"

#include <cwchar>
#include <map>
#include <mutex>
#include <string>

#include "platform/wave/wave_testing.h"

namespace sonavel {
namespace platform {
namespace wave {
namespace {

// A times of zero or less is never counted down, so such a fault stays until it is replaced or
// cleared.
struct Fault {
  MMRESULT result;
  int times;
};

struct Faults {
  std::mutex mutex;
  std::map<std::string, Fault> byName;
  std::atomic<bool> any{false};
};

// Allocated once and never deleted, so it can still be used while static objects are destroyed at
// exit.
Faults& TheFaults() {
  static Faults* const faults = new Faults;
  return *faults;
}

const wchar_t* TextOf(MMRESULT error) {
  switch (error) {
    case MMSYSERR_NOERROR:
      return L"The command completed without error.";
    case MMSYSERR_ERROR:
      return L"An unspecified error occurred in the audio device.";
    case MMSYSERR_BADDEVICEID:
      return L"The device identifier is out of range.";
    case MMSYSERR_NOTENABLED:
      return L"The driver failed to enable the device.";
    case MMSYSERR_ALLOCATED:
      return L"The device is already in use by another caller.";
    case MMSYSERR_INVALHANDLE:
      return L"The device handle is not valid.";
    case MMSYSERR_NODRIVER:
      return L"No audio driver is installed for this device.";
    case MMSYSERR_NOMEM:
      return L"There is not enough memory for this operation.";
    case MMSYSERR_NOTSUPPORTED:
      return L"The device does not support this function.";
    case MMSYSERR_BADERRNUM:
      return L"The error number is not defined.";
    case MMSYSERR_INVALFLAG:
      return L"A flag passed to the function is not valid.";
    case MMSYSERR_INVALPARAM:
      return L"A parameter passed to the function is not valid.";
    case MMSYSERR_HANDLEBUSY:
      return L"The handle is in use by another thread.";
    case MMSYSERR_MOREDATA:
      return L"The buffer is too small for the data.";
    case WAVERR_BADFORMAT:
      return L"The device cannot play or record in this format.";
    case WAVERR_STILLPLAYING:
      return L"The device still has queued buffers.";
    case WAVERR_UNPREPARED:
      return L"The buffer has not been prepared.";
    case WAVERR_SYNC:
      return L"The device is synchronous and cannot be opened without WAVE_ALLOWSYNC.";
    case MIXERR_INVALLINE:
      return L"The mixer line is not valid.";
    case MIXERR_INVALCONTROL:
      return L"The mixer control is not valid.";
    case MIXERR_INVALVALUE:
      return L"The mixer control value is not valid.";
    default:
      return nullptr;
  }
}

// The gain is 16.16 fixed point: 1000 at 0x8000 gives 1000 * 32768 >> 16 = 500. Widening to a
// signed 64-bit value keeps negative samples negative, which a 32-bit product with the unsigned
// gain would not.
int16_t Scale(int32_t sample, uint32_t gain) {
  return static_cast<int16_t>((static_cast<int64_t>(sample) * gain) >> 16);
}

}  // namespace

MMRESULT InjectedFault(const char* name) {
  Faults& faults = TheFaults();
  if (!faults.any.load(std::memory_order_relaxed)) {
    return MMSYSERR_NOERROR;
  }
  std::lock_guard<std::mutex> lock(faults.mutex);
  auto found = faults.byName.find(name);
  if (found == faults.byName.end()) {
    return MMSYSERR_NOERROR;
  }
  const MMRESULT result = found->second.result;
  // A fault set for two times is returned twice and erased when the count reaches 0. The result is
  // copied beforehand because erasing invalidates found.
  if (found->second.times > 0 && --found->second.times == 0) {
    faults.byName.erase(found);
    faults.any = !faults.byName.empty();
  }
  return result;
}

std::atomic<uint32_t> positionMask{0xFFFFFFFFu};

uint32_t PositionMask() {
  return positionMask.load(std::memory_order_relaxed);
}

Counters& TheCounters() {
  static Counters* const counters = new Counters;
  return *counters;
}

MMRESULT ErrorText(MMRESULT error, LPWSTR text, UINT characters) {
  if (text == nullptr || characters == 0) {
    return MMSYSERR_INVALPARAM;
  }
  const wchar_t* message = TextOf(error);
  if (message == nullptr) {
    text[0] = L'\0';
    return MMSYSERR_BADERRNUM;
  }
  // wcsncpy zero-fills the unused rest of the buffer, so characters must not exceed its real
  // capacity. It adds no terminator when the message is cut, hence the line after it.
  std::wcsncpy(text, message, characters - 1);
  text[characters - 1] = L'\0';
  return MMSYSERR_NOERROR;
}

void ConvertFrames(const int16_t* in, uint16_t inChannels, int16_t* out, uint16_t outChannels,
                   uint32_t frames, uint32_t gainLeft, uint32_t gainRight) {
  const bool unity = gainLeft == 0x10000 && gainRight == 0x10000;
  for (uint32_t i = 0; i < frames; ++i) {
    const int32_t left = in[i * inChannels];
    const int32_t right = inChannels == 2 ? in[i * inChannels + 1] : left;
    if (outChannels == 1) {
      // The 32-bit sum cannot overflow for two 16-bit samples, and the shift rounds down: 3 and 0
      // give 1, -3 and 0 give -2. Mono output uses gainLeft alone.
      const int32_t mono = inChannels == 2 ? (left + right) >> 1 : left;
      out[i] = unity ? static_cast<int16_t>(mono) : Scale(mono, gainLeft);
    } else {
      out[2 * i] = unity ? static_cast<int16_t>(left) : Scale(left, gainLeft);
      out[2 * i + 1] = unity ? static_cast<int16_t>(right) : Scale(right, gainRight);
    }
  }
}

// The derived fields must agree with the others: 48000 Hz stereo needs nBlockAlign 4 and
// nAvgBytesPerSec 192000. WaveStream later divides by nBlockAlign and nSamplesPerSec, which this
// check keeps from being zero.
bool IsOpenableFormat(const WAVEFORMATEX* format) {
  return format != nullptr && format->wFormatTag == WAVE_FORMAT_PCM &&
         format->wBitsPerSample == 16 && (format->nChannels == 1 || format->nChannels == 2) &&
         (format->nSamplesPerSec == 48000 || format->nSamplesPerSec == 44100) &&
         format->nBlockAlign == format->nChannels * 2 &&
         format->nAvgBytesPerSec == format->nSamplesPerSec * format->nBlockAlign;
}

}  // namespace wave

namespace testing {

int LiveWaveHandles() {
  return wave::TheCounters().liveHandles.load();
}
int PreparedWaveHeaders() {
  return wave::TheCounters().preparedHeaders.load();
}
uint64_t WaveOutSilentFrames() {
  return wave::TheCounters().silentFrames.load();
}
uint64_t WaveOutUnderruns() {
  return wave::TheCounters().underruns.load();
}
uint64_t WaveInDroppedFrames() {
  return wave::TheCounters().droppedFrames.load();
}
// liveHandles and preparedHeaders are left alone because they track things that still exist;
// zeroing them would let later decrements go negative.
void ResetWaveCounters() {
  wave::TheCounters().silentFrames = 0;
  wave::TheCounters().underruns = 0;
  wave::TheCounters().droppedFrames = 0;
}

// Eight bits give (1 << 8) - 1 = 255, so frame 256 is reported as 0. Values outside 1 to 31
// restore the full mask.
void WrapWavePositionsAt(int bits) {
  wave::positionMask = bits <= 0 || bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

void FailWaveCall(const std::string& name, MMRESULT result, int times) {
  wave::Faults& faults = wave::TheFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  faults.byName[name] = {result, times};
  faults.any = true;
}

void ClearWaveFaults() {
  wave::Faults& faults = wave::TheFaults();
  std::lock_guard<std::mutex> lock(faults.mutex);
  faults.byName.clear();
  faults.any = false;
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
