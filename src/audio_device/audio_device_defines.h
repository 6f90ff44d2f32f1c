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

// How the loopback capture stands: what the capture thread last did, and what it lost.
enum class LoopbackState : int32_t {
  kIdle = 0,        // not started since the stream was selected
  kCapturing = 1,   // the capture thread runs
  kStopped = 2,     // ended by StopLoopback
  kDeviceLost = 3,  // ended by itself: the endpoint or the sound service went away
  kFailed = 4,      // ended by itself on another platform failure
};

struct LoopbackStatistics {
  LoopbackState state = LoopbackState::kIdle;
  // The platform result that ended the capture (kDeviceLost, kFailed); 0 otherwise.
  int32_t lastResult = 0;
  // Frames the endpoint dropped (gaps in its device position), since the capture started,
  // split by cause: the host's callback held the capture thread longer than the audio it was
  // given lasted, or anything else (scheduling, the engine itself).
  uint64_t framesDroppedByDevice = 0;
  uint64_t framesDroppedHostTooSlow = 0;
  // Silence the continuous time line added where the device sent nothing.
  uint64_t framesOfSilenceAdded = 0;
  double silenceAddedSeconds = 0.0;
  // The device clock's rate against the performance counter, in parts per million (positive:
  // the device runs fast), measured over clockMeasuredSeconds of sound; 0 s: not measured yet.
  double clockDriftPpm = 0.0;
  double clockMeasuredSeconds = 0.0;
  // Moves of a capture that follows the default output device to a new device.
  uint64_t defaultDeviceSwitches = 0;
};

// How the loopback capture thread shapes what it delivers. The defaults deliver what the
// device sends, as it sends it.
struct LoopbackCaptureOptions {
  // Silent blocks fill the time in which the device sent nothing (silence, lost packets), so
  // that the delivered frames keep the device's time.
  bool continuousTimeline = false;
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
