#include "audio_device/platform_device_factory.h"

#include <new>
#include <string>

#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "audio_device/win/wave/audio_device_wave_win.h"
#include "platform/core_audio/backend.h"

namespace sonavel {

namespace {
// The Core Audio device needs the platform's automatic backend choice, which the platform layer
// reaches only through a weak symbol. This reference makes a static link of the library pull
// the choice in as well.
[[maybe_unused]] __attribute__((used)) bool (*const kBackendChoice)(
    const std::string&, std::string*) = &platform::SelectAudioBackend;
}  // namespace

bool CoreAudioIsSupported() {
  return AudioDeviceWindowsCore::CoreAudioIsSupported();
}

AudioDeviceGeneric* CreateCoreAudioDevice(int32_t id) {
  return new (std::nothrow) AudioDeviceWindowsCore(id);
}

AudioDeviceGeneric* CreateWaveDevice(int32_t id) {
  return new (std::nothrow) AudioDeviceWindowsWave(id);
}

}  // namespace sonavel
