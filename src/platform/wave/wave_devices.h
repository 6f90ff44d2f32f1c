// Device ids, capabilities and driver messages shared by waveOut* and waveIn*.
#ifndef SONAVEL_PLATFORM_WAVE_WAVE_DEVICES_H_
#define SONAVEL_PLATFORM_WAVE_WAVE_DEVICES_H_

#include "platform/wave/wave.h"

namespace sonavel {
namespace platform {
namespace wave {

UINT DeviceCount(EDataFlow flow);
// The device id a UINT_PTR argument names: an open handle of `flow`, WAVE_MAPPER (the default
// device), or an id. False for an id out of range.
bool ResolveDeviceArgument(EDataFlow flow, UINT_PTR argument, UINT* deviceId);
// Product name (31 characters at most, as the platform cuts them), formats and channels.
MMRESULT Capabilities(EDataFlow flow, UINT_PTR argument, WCHAR (&name)[MAXPNAMELEN], DWORD* formats,
                      WORD* channels);
MMRESULT DriverMessage(EDataFlow flow, const void* handle, UINT message, DWORD_PTR param1,
                       DWORD_PTR param2);

}  // namespace wave
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_WAVE_WAVE_DEVICES_H_
