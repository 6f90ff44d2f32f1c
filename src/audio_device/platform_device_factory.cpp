#include "audio_device/platform_device_factory.h"

namespace sonavel {

bool CoreAudioIsSupported() {
  return false;
}

AudioDeviceGeneric* CreateCoreAudioDevice(int32_t /*id*/) {
  return nullptr;
}

// This build has no waveform device.
AudioDeviceGeneric* CreateWaveDevice(int32_t /*id*/) {
  return nullptr;
}

}  // namespace sonavel
