// The waveform and mixer API on Windows: the system's own declarations, brought into
// sonavel::platform so that the device code reads the same on both platforms. Included by
// wave.h only.
#ifndef SONAVEL_PLATFORM_WAVE_WAVE_WINDOWS_H_
#define SONAVEL_PLATFORM_WAVE_WAVE_WINDOWS_H_

#include "platform/kernel/kernel.h"
// After windows.h (through kernel.h), which they rely on.
#include <mmddk.h>
#include <mmsystem.h>

namespace sonavel {
namespace platform {

using ::HMIXER;
using ::HMIXEROBJ;
using ::HWAVEIN;
using ::HWAVEOUT;
using ::LPWAVEHDR;
using ::MIXERCAPSW;
using ::MIXERCONTROLDETAILS;
using ::MIXERCONTROLDETAILS_BOOLEAN;
using ::MIXERCONTROLDETAILS_SIGNED;
using ::MIXERCONTROLDETAILS_UNSIGNED;
using ::MIXERCONTROLW;
using ::MIXERLINECONTROLSW;
using ::MIXERLINEW;
using ::MMTIME;
using ::UINT_PTR;
using ::WAVEFORMATEX;
using ::WAVEHDR;
using ::WAVEINCAPSW;
using ::WAVEOUTCAPSW;
using ::WCHAR;

using ::mixerClose;
using ::mixerGetControlDetailsW;
using ::mixerGetDevCapsW;
using ::mixerGetID;
using ::mixerGetLineControlsW;
using ::mixerGetLineInfoW;
using ::mixerGetNumDevs;
using ::mixerOpen;
using ::mixerSetControlDetails;
using ::waveInAddBuffer;
using ::waveInClose;
using ::waveInGetDevCapsW;
using ::waveInGetErrorTextW;
using ::waveInGetID;
using ::waveInGetNumDevs;
using ::waveInGetPosition;
using ::waveInMessage;
using ::waveInOpen;
using ::waveInPrepareHeader;
using ::waveInReset;
using ::waveInStart;
using ::waveInStop;
using ::waveInUnprepareHeader;
using ::waveOutClose;
using ::waveOutGetDevCapsW;
using ::waveOutGetErrorTextW;
using ::waveOutGetID;
using ::waveOutGetNumDevs;
using ::waveOutGetPosition;
using ::waveOutGetVolume;
using ::waveOutMessage;
using ::waveOutOpen;
using ::waveOutPrepareHeader;
using ::waveOutReset;
using ::waveOutSetVolume;
using ::waveOutUnprepareHeader;
using ::waveOutWrite;

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_WAVE_WAVE_WINDOWS_H_
