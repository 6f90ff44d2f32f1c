#include "audio_device/platform_device_factory.h"

#include <new>

#include "audio_device/win/core_audio/audio_device_core_win.h"

namespace sonavel {

bool CoreAudioIsSupported() {
  return AudioDeviceWindowsCore::CoreAudioIsSupported();
}

AudioDeviceGeneric* CreateCoreAudioDevice(int32_t id) {
  return new (std::nothrow) AudioDeviceWindowsCore(id);
}

// This build has no waveform device.
AudioDeviceGeneric* CreateWaveDevice(int32_t /*id*/) {
  return nullptr;
}

}  // namespace sonavel
