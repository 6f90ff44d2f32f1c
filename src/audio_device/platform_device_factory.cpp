#include "audio_device/platform_device_factory.h"

#include <new>

#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "audio_device/win/wave/audio_device_wave_win.h"
#include "platform/core_audio/backend.h"
#include "system/trace.h"

namespace sonavel {

namespace {

// The stand-in platform's notes on its backend choice (no sound server, an unknown backend
// name) go to the library's trace.
void TracePlatformNote(bool error, const char* text) {
  TraceMessage(error ? kTraceError : kTraceWarning, kTraceAudioDevice, -1, "%s", text);
}

}  // namespace

bool CoreAudioIsSupported() {
  platform::SetPlatformNoteSink(&TracePlatformNote);
  return AudioDeviceWindowsCore::CoreAudioIsSupported();
}

AudioDeviceGeneric* CreateCoreAudioDevice(int32_t id) {
  return new (std::nothrow) AudioDeviceWindowsCore(id);
}

AudioDeviceGeneric* CreateWaveDevice(int32_t id) {
  return new (std::nothrow) AudioDeviceWindowsWave(id);
}

}  // namespace sonavel
