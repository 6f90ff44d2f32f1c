// The volume of each waveform output device (waveOutSetVolume), applied as the device plays.
#ifndef SONAVEL_PLATFORM_WAVE_WAVE_VOLUME_H_
#define SONAVEL_PLATFORM_WAVE_WAVE_VOLUME_H_

#include <cstdint>

#include "platform/wave/wave.h"

namespace sonavel {
namespace platform {
namespace wave {

// Low word left, high word right (0..0xFFFF); every device starts at full volume.
DWORD OutputVolume(UINT deviceId);
void SetOutputVolume(UINT deviceId, DWORD volume);
// The same as gains of 0..0x10000 (0x10000 unchanged).
void OutputGains(UINT deviceId, uint32_t* left, uint32_t* right);

}  // namespace wave
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_WAVE_WAVE_VOLUME_H_
