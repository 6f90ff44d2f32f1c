// Opening the default or the default communication waveform device through the wave mapper, shared
// by the device and its mixer manager.
#ifndef SONAVEL_AUDIO_DEVICE_WIN_WAVE_WAVE_OPEN_DEFAULT_H_
#define SONAVEL_AUDIO_DEVICE_WIN_WAVE_WAVE_OPEN_DEFAULT_H_

#include <cstdint>

#include "audio_device/audio_device_defines.h"
#include "platform/wave/wave.h"
#include "system/trace.h"

namespace sonavel {

// Queries the format first; a communication device that does not take it falls back to the
// default device. `open(handle, deviceId, format, flags)` is the side's waveOutOpen/waveInOpen;
// `side` ("output"/"input") names it in the trace. MMSYSERR_ERROR for any other role.
template <typename Handle, typename Open>
platform::MMRESULT OpenDefaultWaveDevice(int32_t id, WindowsDeviceType role,
                                         const platform::WAVEFORMATEX& format, const char* side,
                                         Open open, Handle& handle) {
  using namespace platform;
  MMRESULT res = MMSYSERR_ERROR;
  if (role == kDefaultCommunicationDevice) {
    res = open(nullptr, WAVE_MAPPER, &format,
               CALLBACK_NULL | WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE | WAVE_FORMAT_QUERY);
    if (res == MMSYSERR_NOERROR) {
      res = open(&handle, WAVE_MAPPER, &format,
                 CALLBACK_NULL | WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE);
      TraceMessage(kTraceInfo, kTraceAudioDevice, id, "opening default communication device");
    } else {
      res = open(&handle, WAVE_MAPPER, &format, CALLBACK_NULL);
      TraceMessage(kTraceInfo, kTraceAudioDevice, id,
                   "unable to open default communication device => using default instead");
    }
  } else if (role == kDefaultDevice) {
    res = open(nullptr, WAVE_MAPPER, &format, CALLBACK_NULL | WAVE_FORMAT_QUERY);
    if (res == MMSYSERR_NOERROR) {
      res = open(&handle, WAVE_MAPPER, &format, CALLBACK_NULL);
      TraceMessage(kTraceInfo, kTraceAudioDevice, id, "opening default %s device", side);
    }
  }
  return res;
}

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_WIN_WAVE_WAVE_OPEN_DEFAULT_H_
