// Where the module gets its platform devices. Each creator returns a new device that the caller
// owns, or null when that device does not exist in this build or could not be made.
#ifndef SONAVEL_AUDIO_DEVICE_PLATFORM_DEVICE_FACTORY_H_
#define SONAVEL_AUDIO_DEVICE_PLATFORM_DEVICE_FACTORY_H_

#include <cstdint>

namespace sonavel {

class AudioDeviceGeneric;

// True when the system offers the Core Audio APIs the Core Audio device needs.
bool CoreAudioIsSupported();
AudioDeviceGeneric* CreateCoreAudioDevice(int32_t id);
// The waveform-API device.
AudioDeviceGeneric* CreateWaveDevice(int32_t id);

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_PLATFORM_DEVICE_FACTORY_H_
