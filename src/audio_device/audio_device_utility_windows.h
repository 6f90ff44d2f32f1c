// The utility of the Windows devices: traces one line describing the operating system.
#ifndef SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_UTILITY_WINDOWS_H_
#define SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_UTILITY_WINDOWS_H_

#include <cstdint>
#include <memory>

#include "audio_device/audio_device_utility.h"

namespace sonavel {

class CriticalSectionWrapper;

class AudioDeviceUtilityWindows : public AudioDeviceUtility {
 public:
  explicit AudioDeviceUtilityWindows(int32_t id);
  ~AudioDeviceUtilityWindows() override;
  AudioDeviceUtilityWindows(const AudioDeviceUtilityWindows&) = delete;
  AudioDeviceUtilityWindows& operator=(const AudioDeviceUtilityWindows&) = delete;

  // Traces "  OS info: ..." (nothing on systems older than the NT 5 family); always 0.
  int32_t Init() override;

 private:
  std::unique_ptr<CriticalSectionWrapper> _critSect;
  int32_t _id;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_UTILITY_WINDOWS_H_
