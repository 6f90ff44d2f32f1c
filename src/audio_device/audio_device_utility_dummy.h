// The utility of the dummy device: nothing to set up.
#ifndef SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_UTILITY_DUMMY_H_
#define SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_UTILITY_DUMMY_H_

#include <cstdint>

#include "audio_device/audio_device_utility.h"

namespace sonavel {

class AudioDeviceUtilityDummy : public AudioDeviceUtility {
 public:
  explicit AudioDeviceUtilityDummy(int32_t /*id*/) {}
  ~AudioDeviceUtilityDummy() override = default;

  int32_t Init() override { return 0; }
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_UTILITY_DUMMY_H_
