// The audio device module: picks and owns the platform device and its utility, embeds the
// device buffer and forwards the module operations to the device.
#ifndef SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_IMPL_H_
#define SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_IMPL_H_

#include <cstdint>
#include <memory>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_generic.h"
#include "audio_device/audio_device_module.h"
#include "audio_device/audio_device_utility.h"

namespace sonavel {

// Incomplete here although unique_ptr members hold it, so the constructor and destructor have to
// be defined in a source file that sees the full type. An inline destructor would need that type
// wherever this header is included.
class CriticalSectionWrapper;

// Construction alone gives no usable module: a device and a utility must be put in place, by the
// creation steps or by UsePlatformObjects, before anything can be forwarded. AddRef and Release
// are not declared here; RefCountImpl, which derives from the class it wraps, supplies them
// together with a count that starts at 0.
class AudioDeviceModuleImpl : public AudioDeviceModule {
 public:
  AudioDeviceModuleImpl(int32_t id, AudioLayer audioLayer);
  ~AudioDeviceModuleImpl() override;
  // The locks and platform objects have a single owner, and the device works with the address of
  // the embedded buffer, so a copy could share neither.
  AudioDeviceModuleImpl(const AudioDeviceModuleImpl&) = delete;
  AudioDeviceModuleImpl& operator=(const AudioDeviceModuleImpl&) = delete;

  // Creation steps, in order; CreateAudioDeviceModule runs them.
  int32_t CheckPlatform();
  // -1 when no device or no utility could be made for the requested layer.
  int32_t CreatePlatformSpecificObjects();
  // Takes the given device and utility instead of the platform's.
  void UsePlatformObjects(std::unique_ptr<AudioDeviceGeneric> device,
                          std::unique_ptr<AudioDeviceUtility> utility);
  // Needs a device already in place, so it follows CreatePlatformSpecificObjects or
  // UsePlatformObjects. Devices take the buffer as a plain pointer and do not own it.
  int32_t AttachAudioBuffer();

  // Module
  int32_t SetModuleId(int32_t id) override;
  // The result is signed so that an overdue call can be told from one due now: -5 means Process is
  // 5 ms late.
  int32_t MillisecondsUntilProcess() override;
  int32_t Process() override;

  // AudioDeviceModule
  int32_t GetAudioLayer(AudioLayer& audioLayer) const override;
  int32_t LastError() const override;
  int32_t RegisterEventObserver(AudioDeviceEventObserver* eventCallback) override;
  // The transport is the device buffer's way to the application; this class has no field of its
  // own for it, unlike the event observer.
  int32_t RegisterAudioCallback(AudioTransport* audioCallback) override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool IsInitialized() const override;

  int16_t PlayoutDeviceCount() override;
  int16_t RecordingDeviceCount() override;
  // The index comes back signed while SetPlayoutDevice takes an unsigned one, so check it before
  // passing it on: -1 would turn into 65535.
  int32_t DefaultPlayoutDeviceIndex(int16_t& index) override;
  // Array bounds in a parameter list are not enforced, as both arguments arrive as plain pointers.
  // The caller has to supply buffers of the full stated sizes.
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                            char guid[kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                              char guid[kAdmMaxGuidSize]) override;

  // The argument's type selects the overload: an enumerator of WindowsDeviceType comes here, while
  // a plain integer such as 0 converts to uint16_t and is taken as a list index.
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;

  // Loopback records what an output plays, so on the Core Audio device this index refers to a
  // render endpoint, not to a microphone.
  int32_t SetLoopbackDevice(uint16_t index) override;
  int32_t LoopbackIsAvailable(bool& available) override;
  int32_t InitLoopback() override;
  bool LoopbackIsInitialized() const override;
  int32_t StartLoopback() override;
  int32_t StopLoopback() override;
  bool LoopbackIsStarted() const override;
  int32_t InitForLoopback() override;
  int32_t SetLoopbackSampleRate(uint32_t samplesPerSec) override;
  int32_t LoopbackSampleRate(uint32_t& samplesPerSec) const override;
  int32_t SetLoopbackChannels(uint8_t channels) override;
  int32_t LoopbackChannels(uint8_t& channels) const override;
  int32_t GetLoopbackStatistics(LoopbackStatistics& statistics) const override;
  // On the Core Audio device these options apply to the next loopback capture, so set them before
  // starting one.
  int32_t SetLoopbackCaptureOptions(const LoopbackCaptureOptions& options) override;
  int32_t SetLoopbackDefaultDevice() override;
  // Call this before the two methods below: the Core Audio device keeps the applications found by
  // the count, and their index refers to that stored list. A new count can therefore change what
  // an index means.
  int16_t LoopbackApplicationCount() override;
  int32_t LoopbackApplication(uint16_t index, LoopbackApplicationInfo& info) override;
  int32_t SetLoopbackApplication(uint16_t index, bool followApplication) override;
  CriticalSectionWrapper* AudioCallbackLock() override;
  // On the Core Audio device this is the stream's buffer duration, and the capture thread polls at
  // half of it: 20 ms gives a poll every 10 ms. 0 asks for one device period.
  int32_t SetLoopbackLatency(uint32_t milliseconds) override;

  int32_t PlayoutIsAvailable(bool& available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool& available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;

  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool IsPlaying() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool IsRecording() const override;

  int32_t SetAGC(bool enable) override;
  bool AGC() const override;

  int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) override;
  int32_t WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) const override;

  int32_t SpeakerIsAvailable(bool& available) override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t MicrophoneIsAvailable(bool& available) override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;

  int32_t SpeakerVolumeIsAvailable(bool& available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t& volume) const override;
  int32_t MaxSpeakerVolume(uint32_t& maxVolume) const override;
  int32_t MinSpeakerVolume(uint32_t& minVolume) const override;
  int32_t SpeakerVolumeStepSize(uint16_t& stepSize) const override;

  int32_t MicrophoneVolumeIsAvailable(bool& available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t& volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const override;
  int32_t MinMicrophoneVolume(uint32_t& minVolume) const override;
  int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) const override;

  int32_t SpeakerMuteIsAvailable(bool& available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool& enabled) const override;

  int32_t MicrophoneMuteIsAvailable(bool& available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool& enabled) const override;

  int32_t MicrophoneBoostIsAvailable(bool& available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t MicrophoneBoost(bool& enabled) const override;

  int32_t StereoPlayoutIsAvailable(bool& available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool& enabled) const override;
  int32_t StereoRecordingIsAvailable(bool& available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool& enabled) const override;
  // AudioDeviceWindowsCore declares no counterpart to this method or to RecordingChannelMode, so
  // do not look for the channel choice in that device.
  int32_t SelectRecordingChannel(ChannelType channel) override;
  int32_t RecordingChannelMode(ChannelType& channel) const override;

  // The Core Audio device starts out with kAdaptiveBufferSize and holds a separate fixed size,
  // initially 80 ms.
  int32_t SetPlayoutBuffer(BufferType type, uint16_t sizeMS) override;
  int32_t PlayoutBuffer(BufferType& type, uint16_t& sizeMS) const override;
  int32_t PlayoutDelay(uint16_t& delayMS) const override;
  int32_t RecordingDelay(uint16_t& delayMS) const override;

  int32_t CPULoad(uint16_t& load) const override;

  // The four file recording methods have no counterpart in AudioDeviceWindowsCore either.
  int32_t StartOutputFileRecording(const char fileName[kAdmMaxFileNameSize]) override;
  int32_t StopOutputFileRecording() override;
  int32_t StartInputFileRecording(const char fileName[kAdmMaxFileNameSize]) override;
  int32_t StopInputFileRecording() override;

  int32_t SetRecordingSampleRate(uint32_t samplesPerSec) override;
  int32_t RecordingSampleRate(uint32_t& samplesPerSec) const override;
  int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) override;
  int32_t PlayoutSampleRate(uint32_t& samplesPerSec) const override;

  int32_t ResetAudioDevice() override;

  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool& enabled) const override;

  // The Core Audio device has a second recording path for this, through the voice-capture DMO,
  // with its own set-up and its own capture thread body.
  int32_t EnableBuiltInAEC(bool enable) override;
  bool BuiltInAECIsEnabled() const override;

 private:
  enum PlatformType : int32_t { kPlatformNotSupported = 0, kPlatformWin32 = 1 };

  // Forward a yes/no query to the device and trace its answer ("output: available=%d",
  // "output: enabled=%u"); the caller's flag is left alone when the device fails.
  int32_t QueryAvailable(int32_t (AudioDeviceGeneric::*query)(bool&), bool& available);
  // Separate from QueryAvailable because a pointer to a const member function is a different type;
  // getters such as StereoPlayout fit here, while the non-const availability queries do not.
  int32_t QueryFlag(int32_t (AudioDeviceGeneric::*query)(bool&) const, bool& enabled) const;
  // The member pointer says which set-up method of the device to run, so different ways of
  // initialising can share the steps around that call.
  int32_t InitWith(int32_t (AudioDeviceGeneric::*deviceInit)());

  // Members are destroyed in reverse order of declaration, so all three locks outlive the buffer,
  // the device and the utility declared below them.
  std::unique_ptr<CriticalSectionWrapper> _critSect;
  std::unique_ptr<CriticalSectionWrapper> _critSectEventCb;
  std::unique_ptr<CriticalSectionWrapper> _critSectAudioCb;

  // Not owned, in contrast to the unique_ptr members: the host has to keep the observer alive for
  // as long as it is registered.
  AudioDeviceEventObserver* _ptrCbAudioDeviceObserver;
  std::unique_ptr<AudioDeviceUtility> _ptrAudioDeviceUtility;
  std::unique_ptr<AudioDeviceGeneric> _ptrAudioDevice;

  // Held by value, so its address stays the same for the module's whole life, which the pointer
  // given to the device relies on.
  AudioDeviceBuffer _audioDeviceBuffer;

  int32_t _id;
  AudioLayer _platformAudioLayer;
  // Unsigned, so that an elapsed time taken as a uint32_t difference survives a wrap of the clock:
  // from 0xFFFFFFF0 to 0x10 gives 0x20, that is 32.
  uint32_t _lastProcessTime;
  PlatformType _platformType;
  bool _initialized;
  // Mutable so that const methods can record an error too.
  mutable int32_t _lastError;
};

// A module over the given device and utility instead of the platform's, reference count 0;
// null when either is missing. For tests that drive the module with a device of their own.
AudioDeviceModule* CreateAudioDeviceModuleWith(int32_t id,
                                               std::unique_ptr<AudioDeviceGeneric> device,
                                               std::unique_ptr<AudioDeviceUtility> utility);

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_MODULE_IMPL_H_
