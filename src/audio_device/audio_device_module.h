// The audio device module: the one object through which the library reaches the audio
// hardware. It owns a platform device and forwards to it, checking its own state first.
//
// Results are 0 for success and -1 for failure unless an operation returns a flag or a count;
// out-parameters are written only on success. Every operation from PlayoutDeviceCount on fails
// (-1 or false) until Init has succeeded.
#ifndef SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_H_
#define SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_H_

#include <cstdint>

#include "audio_device/audio_device_defines.h"
#include "audio_device/module.h"

namespace sonavel {

class AudioTransport;
class CriticalSectionWrapper;

class AudioDeviceModule : public RefCountedModule {
 public:
  // Retrieve the audio layer the device implements.
  virtual int32_t GetAudioLayer(AudioLayer& audioLayer) const = 0;
  // 1 after a device-name call got a null name buffer, else 0.
  virtual int32_t LastError() const = 0;

  // Registration; null unregisters. Both wait for a notification or delivery in progress.
  virtual int32_t RegisterEventObserver(AudioDeviceEventObserver* eventCallback) = 0;
  virtual int32_t RegisterAudioCallback(AudioTransport* audioCallback) = 0;

  // Main initialization and termination.
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool IsInitialized() const = 0;

  // Device enumeration. Names and ids go to 128-byte buffers as zero-terminated UTF-8; guid may
  // be null.
  virtual int16_t PlayoutDeviceCount() = 0;
  virtual int16_t RecordingDeviceCount() = 0;
  virtual int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                    char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                      char guid[kAdmMaxGuidSize]) = 0;
  // Index of the system's default output device (console role) in the playout list; -1 (with
  // index -1) when there is none.
  virtual int32_t DefaultPlayoutDeviceIndex(int16_t& index) {
    index = -1;
    return -1;
  }

  // Device selection.
  virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;

  // Loopback capture of an output device: its blocks reach the registered transport through
  // the recording path of the device buffer.
  virtual int32_t SetLoopbackDevice(uint16_t index) = 0;
  virtual int32_t LoopbackIsAvailable(bool& available) = 0;
  virtual int32_t InitLoopback() = 0;
  virtual bool LoopbackIsInitialized() const = 0;
  virtual int32_t StartLoopback() = 0;
  virtual int32_t StopLoopback() = 0;
  virtual bool LoopbackIsStarted() const = 0;
  virtual int32_t InitForLoopback() = 0;
  virtual int32_t SetLoopbackSampleRate(uint32_t samplesPerSec) = 0;
  virtual int32_t LoopbackSampleRate(uint32_t& samplesPerSec) const = 0;
  virtual int32_t SetLoopbackChannels(uint8_t channels) = 0;
  virtual int32_t LoopbackChannels(uint8_t& channels) const = 0;
  // The loopback capture's state and losses (the device's; -1 when it keeps none).
  virtual int32_t GetLoopbackStatistics(LoopbackStatistics& statistics) const = 0;
  // Options of the next loopback capture; before StartLoopback. -1 when the device has none.
  virtual int32_t SetLoopbackCaptureOptions(const LoopbackCaptureOptions& options) = 0;
  // The default output device for loopback, followed while capturing; -1 when the device
  // cannot follow it.
  virtual int32_t SetLoopbackDefaultDevice() = 0;

  // One application's sound, instead of SetLoopbackDevice. The count reads the applications
  // playing now (-1 when they cannot be listed); the others use that list. Modules without
  // the feature answer -1.
  virtual int16_t LoopbackApplicationCount() { return -1; }
  virtual int32_t LoopbackApplication(uint16_t /*index*/, LoopbackApplicationInfo& /*info*/) {
    return -1;
  }
  // followApplication: when its stream ends, wait for the application's next one instead of
  // ending the capture.
  virtual int32_t SetLoopbackApplication(uint16_t /*index*/, bool /*followApplication*/) {
    return -1;
  }
  // The lock every call into the registered transport runs under (recursive: the delivering
  // thread may take it again). Holding it, a caller may change what the transport delivers to
  // without racing a delivery.
  virtual CriticalSectionWrapper* AudioCallbackLock() = 0;
  // The loopback stream's latency, before InitLoopback: 0 for one device period (the default),
  // otherwise milliseconds, raised to one device period where shorter.
  virtual int32_t SetLoopbackLatency(uint32_t milliseconds) = 0;

  // Audio transport initialization.
  virtual int32_t PlayoutIsAvailable(bool& available) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool& available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;

  // Audio transport control.
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool IsPlaying() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool IsRecording() const = 0;

  // Automatic gain control.
  virtual int32_t SetAGC(bool enable) = 0;
  virtual bool AGC() const = 0;

  // Volume control based on the waveform API.
  virtual int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) = 0;
  virtual int32_t WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) const = 0;

  // Audio mixer initialization.
  virtual int32_t SpeakerIsAvailable(bool& available) = 0;
  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() const = 0;
  virtual int32_t MicrophoneIsAvailable(bool& available) = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() const = 0;

  // Speaker volume controls.
  virtual int32_t SpeakerVolumeIsAvailable(bool& available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t& volume) const = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t& maxVolume) const = 0;
  virtual int32_t MinSpeakerVolume(uint32_t& minVolume) const = 0;
  virtual int32_t SpeakerVolumeStepSize(uint16_t& stepSize) const = 0;

  // Microphone volume controls.
  virtual int32_t MicrophoneVolumeIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t& volume) const = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t& minVolume) const = 0;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) const = 0;

  // Speaker mute control.
  virtual int32_t SpeakerMuteIsAvailable(bool& available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool& enabled) const = 0;

  // Microphone mute control.
  virtual int32_t MicrophoneMuteIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool& enabled) const = 0;

  // Microphone boost control.
  virtual int32_t MicrophoneBoostIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t MicrophoneBoost(bool& enabled) const = 0;

  // Stereo support.
  virtual int32_t StereoPlayoutIsAvailable(bool& available) = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool& enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool& available) = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool& enabled) const = 0;
  // Which channel of a stereo recording is delivered; fails on a mono recording.
  virtual int32_t SelectRecordingChannel(ChannelType channel) = 0;
  virtual int32_t RecordingChannelMode(ChannelType& channel) const = 0;

  // Delay information and control. A fixed buffer takes 10..250 ms.
  virtual int32_t SetPlayoutBuffer(BufferType type, uint16_t sizeMS) = 0;
  virtual int32_t PlayoutBuffer(BufferType& type, uint16_t& sizeMS) const = 0;
  virtual int32_t PlayoutDelay(uint16_t& delayMS) const = 0;
  virtual int32_t RecordingDelay(uint16_t& delayMS) const = 0;

  // CPU load.
  virtual int32_t CPULoad(uint16_t& load) const = 0;

  // Raw recordings of the playout (output) and recorded (input) streams.
  virtual int32_t StartOutputFileRecording(const char fileName[kAdmMaxFileNameSize]) = 0;
  virtual int32_t StopOutputFileRecording() = 0;
  virtual int32_t StartInputFileRecording(const char fileName[kAdmMaxFileNameSize]) = 0;
  virtual int32_t StopInputFileRecording() = 0;

  // Native sample-rate controls (samples/sec).
  virtual int32_t SetRecordingSampleRate(uint32_t samplesPerSec) = 0;
  virtual int32_t RecordingSampleRate(uint32_t& samplesPerSec) const = 0;
  virtual int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) = 0;
  virtual int32_t PlayoutSampleRate(uint32_t& samplesPerSec) const = 0;

  // Reset audio device.
  virtual int32_t ResetAudioDevice() = 0;

  // Speaker audio routing (for mobile devices).
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool& enabled) const = 0;

  // Built-in echo cancellation.
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual bool BuiltInAECIsEnabled() const = 0;

 protected:
  ~AudioDeviceModule() override = default;
};

// A module for the given layer with reference count 0 (take one with AddRef), or null when
// no device for that layer can be made. kPlatformDefaultAudio and kWindowsCoreAudio use Core
// Audio where the system supports it and the waveform device otherwise; kDummyAudio gives a
// device that refuses every stream.
AudioDeviceModule* CreateAudioDeviceModule(int32_t id, AudioLayer audioLayer);

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_H_
