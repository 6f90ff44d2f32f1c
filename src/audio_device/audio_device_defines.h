// Types shared by the audio device module, its devices and their users.
#ifndef SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_DEFINES_H_
#define SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_DEFINES_H_

#include <cstdint>

namespace sonavel {

constexpr int kAdmMaxDeviceNameSize = 128;
constexpr int kAdmMaxGuidSize = 128;
constexpr int kAdmMaxFileNameSize = 512;

enum AudioLayer : int32_t {
  kPlatformDefaultAudio = 0,
  kWindowsWaveAudio = 1,
  kWindowsCoreAudio = 2,
  kLinuxAlsaAudio = 3,
  kDummyAudio = 5,
};

// Roles for device selection.
enum WindowsDeviceType : int32_t {
  kDefaultCommunicationDevice = -1,
  kDefaultDevice = -2,
};

enum BufferType : int32_t {
  kFixedBufferSize = 0,
  kAdaptiveBufferSize = 1,
};

enum ChannelType : int32_t {
  kChannelLeft = 0,
  kChannelRight = 1,
  kChannelBoth = 2,
};

enum ErrorCode : int32_t {
  kRecordingError = 0,
  kPlayoutError = 1,
};

enum WarningCode : int32_t {
  kRecordingWarning = 0,
  kPlayoutWarning = 1,
};

class AudioDeviceEventObserver {
 public:
  virtual void OnErrorIsReported(ErrorCode error) = 0;
  virtual void OnWarningIsReported(WarningCode warning) = 0;

 protected:
  virtual ~AudioDeviceEventObserver() = default;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_DEFINES_H_
