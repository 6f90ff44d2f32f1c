// Shared parts of the waveform and mixer stand-in: the table of open handles, injected
// faults, counters, error texts and the sample-format helpers.
#ifndef SONAVEL_PLATFORM_WAVE_WAVE_COMMON_H_
#define SONAVEL_PLATFORM_WAVE_WAVE_COMMON_H_

#include <atomic>
#include <cstdint>

#include "platform/wave/wave.h"

namespace sonavel {
namespace platform {
namespace wave {

// Result of an injected fault for `name`, or MMSYSERR_NOERROR.
MMRESULT InjectedFault(const char* name);

struct Counters {
  std::atomic<int> liveHandles{0};
  std::atomic<int> preparedHeaders{0};
  std::atomic<uint64_t> silentFrames{0};
  std::atomic<uint64_t> underruns{0};
  std::atomic<uint64_t> droppedFrames{0};
};
Counters& TheCounters();

// The mask positions are reported with (all ones unless a test narrowed it).
uint32_t PositionMask();

MMRESULT ErrorText(MMRESULT error, LPWSTR text, UINT characters);

// Copies `frames` frames of 16-bit samples between channel layouts (1 or 2 channels): mono to
// stereo duplicates, stereo to mono takes the mean. `gain` (0..0x10000 per channel, 0x10000:
// unchanged) scales what is written.
void ConvertFrames(const int16_t* in, uint16_t inChannels, int16_t* out, uint16_t outChannels,
                   uint32_t frames, uint32_t gainLeft = 0x10000, uint32_t gainRight = 0x10000);

// The PCM formats a device opens with: 16-bit, mono or stereo, 48000 or 44100 Hz.
bool IsOpenableFormat(const WAVEFORMATEX* format);

}  // namespace wave
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_WAVE_WAVE_COMMON_H_
