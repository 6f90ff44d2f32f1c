// The waveform mixer's speaker and microphone controls: one scan per side finds, on every mixer,
// the line that carries the speaker output or the microphone input and the ids of its volume,
// mute and on/off (boost) controls; opening a side picks the mixer of the chosen waveform device.
#ifndef SONAVEL_AUDIO_DEVICE_WIN_WAVE_AUDIO_MIXER_MANAGER_WIN_H_
#define SONAVEL_AUDIO_DEVICE_WIN_WAVE_AUDIO_MIXER_MANAGER_WIN_H_

#include <cstdint>

#include "audio_device/audio_device_defines.h"
#include "platform/wave/wave.h"

namespace sonavel {

class CriticalSectionWrapper;

class AudioMixerManager {
 public:
  static constexpr uint32_t kMaxMixerDevices = 40;
  // The MUX item array; a MUX with more items is read in full only up to this many.
  static constexpr uint32_t kMaxMuxItems = 20;

  explicit AudioMixerManager(int32_t id);
  ~AudioMixerManager();
  AudioMixerManager(const AudioMixerManager&) = delete;
  AudioMixerManager& operator=(const AudioMixerManager&) = delete;

  int32_t EnumerateAll();
  int32_t EnumerateSpeakers();
  int32_t EnumerateMicrophones();
  int32_t OpenSpeaker(uint16_t index);
  int32_t OpenSpeaker(WindowsDeviceType device);
  int32_t OpenMicrophone(uint16_t index);
  int32_t OpenMicrophone(WindowsDeviceType device);
  int32_t SetSpeakerVolume(uint32_t volume);
  int32_t SpeakerVolume(uint32_t& volume) const;
  int32_t MaxSpeakerVolume(uint32_t& maxVolume) const;
  int32_t MinSpeakerVolume(uint32_t& minVolume) const;
  int32_t SpeakerVolumeStepSize(uint16_t& stepSize) const;
  int32_t SpeakerVolumeIsAvailable(bool& available);
  int32_t SpeakerMuteIsAvailable(bool& available);
  int32_t SetSpeakerMute(bool enable);
  int32_t SpeakerMute(bool& enabled) const;
  int32_t MicrophoneMuteIsAvailable(bool& available);
  int32_t SetMicrophoneMute(bool enable);
  int32_t MicrophoneMute(bool& enabled) const;
  int32_t MicrophoneBoostIsAvailable(bool& available);
  int32_t SetMicrophoneBoost(bool enable);
  int32_t MicrophoneBoost(bool& enabled) const;
  int32_t MicrophoneVolumeIsAvailable(bool& available);
  int32_t SetMicrophoneVolume(uint32_t volume);
  int32_t MicrophoneVolume(uint32_t& volume) const;
  int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const;
  int32_t MinMicrophoneVolume(uint32_t& minVolume) const;
  int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) const;
  int32_t Close();
  int32_t CloseSpeaker();
  int32_t CloseMicrophone();
  bool SpeakerIsInitialized() const;
  bool MicrophoneIsInitialized() const;

 private:
  struct SpeakerLineControls {
    platform::DWORD dwLineID;
    bool lineFound;
    platform::DWORD dwVolumeControlID;
    bool volumeControlFound;
    platform::DWORD dwMuteControlID;
    bool muteControlFound;
  };
  struct MicrophoneLineControls {
    platform::DWORD dwLineID;
    bool lineFound;
    platform::DWORD dwVolumeControlID;
    bool volumeControlFound;
    platform::DWORD dwMuteControlID;
    bool muteControlFound;
    platform::DWORD dwOnOffControlID;
    bool onOffControlFound;
  };

  void ClearSpeakerState();
  void ClearSpeakerState(platform::UINT idx);
  void ClearMicrophoneState();
  void ClearMicrophoneState(platform::UINT idx);
  bool SpeakerIsValid(platform::UINT idx) const;
  bool MicrophoneIsValid(platform::UINT idx) const;
  platform::UINT ValidSpeakers() const;
  platform::UINT ValidMicrophones() const;

  bool GetCapabilities(platform::UINT mixId, platform::MIXERCAPSW& caps, bool trace = false) const;
  bool GetDestinationLineInfo(platform::UINT mixId, platform::DWORD destId,
                              platform::MIXERLINEW& line, bool trace = false) const;
  bool GetSourceLineInfo(platform::UINT mixId, platform::DWORD destId, platform::DWORD srcId,
                         platform::MIXERLINEW& line, bool trace = false) const;
  // `controls` holds room for at least line.cControls controls.
  bool GetAllLineControls(platform::UINT mixId, const platform::MIXERLINEW& line,
                          platform::MIXERCONTROLW* controls, bool trace = false) const;
  bool GetLineControl(platform::UINT mixId, platform::DWORD dwControlID,
                      platform::MIXERCONTROLW& control) const;
  bool GetControlDetails(platform::UINT mixId, platform::MIXERCONTROLW& controlArray,
                         bool trace = false) const;
  bool GetUnsignedControlValue(platform::UINT mixId, platform::DWORD dwControlID,
                               platform::DWORD& dwValue) const;
  bool SetUnsignedControlValue(platform::UINT mixId, platform::DWORD dwControlID,
                               platform::DWORD dwValue) const;
  bool SetBooleanControlValue(platform::UINT mixId, platform::DWORD dwControlID, bool value) const;
  bool GetBooleanControlValue(platform::UINT mixId, platform::DWORD dwControlID, bool& value) const;
  bool GetSelectedMuxSource(platform::UINT mixId, platform::DWORD dwControlID,
                            platform::DWORD cMultipleItems, platform::UINT& index) const;
  // A mute or boost switch of the open mixer: warns with `missingControlWarning` and fails when
  // the line has no such control.
  int32_t SetSwitch(platform::UINT mixId, bool controlFound, platform::DWORD dwControlID,
                    bool enable, const char* missingControlWarning) const;
  int32_t GetSwitch(platform::UINT mixId, bool controlFound, platform::DWORD dwControlID,
                    bool& enabled, const char* missingControlWarning) const;
  // Controls of a microphone line, by the control rule; `plainBooleanIsOnOff` for a
  // destination's own controls.
  void TakeMicrophoneControls(platform::UINT mixId, const platform::MIXERLINEW& line,
                              bool plainBooleanIsOnOff);
  // Opens the waveform device as the speaker or microphone side would, then finds its mixer.
  int32_t FinishOpenSpeaker(platform::HWAVEOUT hWaveOut);
  int32_t FinishOpenMicrophone(platform::HWAVEIN hWaveIn);
  // The mixer of an opened waveform device (0 when the platform cannot tell), traced.
  platform::UINT MixerIdOf(platform::HMIXEROBJ waveDevice, platform::DWORD objectFlag,
                           const char* flagName, const char* side) const;
  // Opens mixer `mixId` into `handle` and `openId` when the scan found the side's line on it.
  int32_t OpenSideMixer(platform::UINT mixId, bool lineFound, platform::HMIXER& handle,
                        platform::UINT& openId, const char* side, const char* lineName);

  void TraceStatusAndSupportFlags(platform::DWORD fdwLine) const;
  void TraceTargetType(platform::DWORD dwType) const;
  void TraceComponentType(platform::DWORD dwComponentType) const;
  void TraceControlType(platform::DWORD dwControlType) const;
  void TraceControlStatusAndSupportFlags(platform::DWORD fdwControl) const;
  void TraceWaveInError(platform::MMRESULT error) const;
  void TraceWaveOutError(platform::MMRESULT error) const;
  void TraceControls(platform::UINT mixId, const platform::MIXERLINEW& line) const;
  // Wide text to UTF-8 in the name buffer; empty when it does not fit.
  const char* WideToUTF8(const wchar_t* src) const;

  CriticalSectionWrapper& _critSect;
  int32_t _id;
  platform::HMIXER _outputMixerHandle = nullptr;
  platform::UINT _outputMixerID = 0;
  platform::HMIXER _inputMixerHandle = nullptr;
  platform::UINT _inputMixerID = 0;
  SpeakerLineControls _speakerState[kMaxMixerDevices];
  MicrophoneLineControls _microphoneState[kMaxMixerDevices];
  mutable char _str[256];
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_WIN_WAVE_AUDIO_MIXER_MANAGER_WIN_H_
