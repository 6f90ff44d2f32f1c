// A small platform helper created next to each device; Init runs once when the module does.
#ifndef SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_UTILITY_H_
#define SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_UTILITY_H_

#include <cstdint>

namespace sonavel {

class AudioDeviceUtility {
 public:
  virtual int32_t Init() = 0;
  virtual ~AudioDeviceUtility() = default;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_UTILITY_H_
