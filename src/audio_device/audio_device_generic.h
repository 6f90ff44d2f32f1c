// The contract every platform audio device implements; the module forwards to it.
// Operations return 0 for success and -1 for failure unless they return a flag or a count;
// out-parameters are written only on success.
#ifndef SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_GENERIC_H_
#define SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_GENERIC_H_

#include <cstdint>

#include "audio_device/audio_device_defines.h"

namespace sonavel {

class AudioDeviceBuffer;

class AudioDeviceGeneric {
 public:
  virtual int32_t GetAudioLayer(AudioLayer& audioLayer) const = 0;

  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool IsInitialized() const = 0;

  // Device enumeration. Names and ids go to 128-byte buffers as zero-terminated UTF-8.
  virtual int16_t PlayoutDeviceCount() = 0;
  virtual int16_t RecordingDeviceCount() = 0;
  virtual int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                    char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                      char guid[kAdmMaxGuidSize]) = 0;
  // Index of the system's default output device (console role) in the playout list; -1 when
  // there is none or the device cannot tell (the default).
  virtual int32_t DefaultPlayoutDeviceIndex(int16_t& index);

  // Device selection.
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;

  // Loopback capture of an output device. The defaults do nothing and report success.
  virtual int32_t SetLoopbackDevice(uint16_t index);
  virtual int32_t LoopbackIsAvailable(bool& available);
  virtual int32_t InitLoopback();
  virtual bool LoopbackIsInitialized() const;
  virtual int32_t StartLoopback();
  virtual int32_t StopLoopback();
  virtual bool LoopbackIsStarted() const;
  virtual int16_t LoopbackDeviceCount();
  virtual int32_t SetLoopbackSampleRate(uint32_t samplesPerSec);
  virtual int32_t LoopbackSampleRate(uint32_t& samplesPerSec) const;
  virtual int32_t SetLoopbackChannels(uint8_t channels);
  virtual int32_t LoopbackChannels(uint8_t& channels) const;
  virtual int32_t SetLoopbackLatency(uint32_t milliseconds);
  virtual int32_t InitForLoopback();
  // The loopback capture's state and losses; the default has none to report (-1).
  virtual int32_t GetLoopbackStatistics(LoopbackStatistics& statistics) const;
  // Options of the next loopback capture; the default takes none (-1).
  virtual int32_t SetLoopbackCaptureOptions(const LoopbackCaptureOptions& options);
  // Selects the default output device for loopback and follows it while capturing: a new
  // default, or the loss of the followed one, moves the capture. The default has no such
  // selection (-1).
  virtual int32_t SetLoopbackDefaultDevice();
  // One application's sound; the defaults have none (-1).
  virtual int16_t LoopbackApplicationCount() { return -1; }
  virtual int32_t LoopbackApplication(uint16_t /*index*/, LoopbackApplicationInfo& /*info*/) {
    return -1;
  }
  virtual int32_t SetLoopbackApplication(uint16_t /*index*/, bool /*followApplication*/) {
    return -1;
  }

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

  // Delay information and control.
  virtual int32_t SetPlayoutBuffer(BufferType type, uint16_t sizeMS) = 0;
  virtual int32_t PlayoutBuffer(BufferType& type, uint16_t& sizeMS) const = 0;
  virtual int32_t PlayoutDelay(uint16_t& delayMS) const = 0;
  virtual int32_t RecordingDelay(uint16_t& delayMS) const = 0;

  // CPU load.
  virtual int32_t CPULoad(uint16_t& load) const = 0;

  // Native sample-rate controls (samples/sec). The defaults trace and refuse.
  virtual int32_t SetRecordingSampleRate(uint32_t samplesPerSec);
  virtual int32_t SetPlayoutSampleRate(uint32_t samplesPerSec);
  virtual int32_t RecordingSampleRate(uint32_t& samplesPerSec) const;
  virtual int32_t PlayoutSampleRate(uint32_t& samplesPerSec) const;

  // Speaker audio routing (for mobile devices).
  virtual int32_t SetLoudspeakerStatus(bool enable);
  virtual int32_t GetLoudspeakerStatus(bool& enable) const;

  // Reset audio device.
  virtual int32_t ResetAudioDevice();

  // Sound device control; no device implements it.
  virtual int32_t SoundDeviceControl(unsigned int par1 = 0, unsigned int par2 = 0,
                                     unsigned int par3 = 0, unsigned int par4 = 0);

  // Built-in echo cancellation.
  virtual int32_t EnableBuiltInAEC(bool enable);
  virtual bool BuiltInAECIsEnabled() const;

  // Pending warnings and errors, reported by the module's Process.
  virtual bool PlayoutWarning() const = 0;
  virtual bool PlayoutError() const = 0;
  virtual bool RecordingWarning() const = 0;
  virtual bool RecordingError() const = 0;
  virtual void ClearPlayoutWarning() = 0;
  virtual void ClearPlayoutError() = 0;
  virtual void ClearRecordingWarning() = 0;
  virtual void ClearRecordingError() = 0;

  // Keeps the buffer and resets its recording and playout formats to 0.
  virtual void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) = 0;

  virtual ~AudioDeviceGeneric() = default;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_GENERIC_H_
