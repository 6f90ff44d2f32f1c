// A device whose every operation is a mock, for tests that check what the module forwards.
#ifndef SONAVEL_TESTS_UNIT_AUDIO_DEVICE_MOCK_AUDIO_DEVICE_H_
#define SONAVEL_TESTS_UNIT_AUDIO_DEVICE_MOCK_AUDIO_DEVICE_H_

#include <gmock/gmock.h>

#include "audio_device/audio_device_generic.h"

namespace sonavel {
namespace test {

// Replaces the whole audio device interface with gMock methods, so a test can set expectations on
// the calls that reach the device and choose what they return. No method has behaviour of its own:
// a call with no expectation or default action gets gMock's default, 0 for the integer results and
// false for the bool ones, and writes nothing to its arguments. Each interface method is marked
// override, so a signature that drifts from the base class stops the build instead of silently
// mocking nothing. Die is the one addition, called from the destructor.
class MockAudioDevice : public AudioDeviceGeneric {
 public:
  // The result travels through the reference and the return value is just a status. With no action
  // set, the caller sees 0 and an unchanged variable, so a test that needs a layer must write it,
  // for example with testing::SetArgReferee<0>.
  MOCK_METHOD(int32_t, GetAudioLayer, (AudioLayer&), (const, override));
  MOCK_METHOD(int32_t, Init, (), (override));
  MOCK_METHOD(int32_t, Terminate, (), (override));
  MOCK_METHOD(bool, IsInitialized, (), (const, override));
  MOCK_METHOD(int16_t, PlayoutDeviceCount, (), (override));
  MOCK_METHOD(int16_t, RecordingDeviceCount, (), (override));
  // Both char pointers are output buffers that the mock leaves as they were. A test that reads the
  // strings afterwards needs an action that fills them, terminator included.
  MOCK_METHOD(int32_t, PlayoutDeviceName, (uint16_t, char*, char*), (override));
  MOCK_METHOD(int32_t, RecordingDeviceName, (uint16_t, char*, char*), (override));
  // This name is overloaded on the argument type, so a bare wildcard in EXPECT_CALL is ambiguous.
  // A typed matcher such as testing::An<uint16_t>() or testing::An<WindowsDeviceType>() picks the
  // overload.
  MOCK_METHOD(int32_t, SetPlayoutDevice, (uint16_t), (override));
  MOCK_METHOD(int32_t, SetPlayoutDevice, (WindowsDeviceType), (override));
  // Overloaded like SetPlayoutDevice, with the same need for a typed matcher.
  MOCK_METHOD(int32_t, SetRecordingDevice, (uint16_t), (override));
  MOCK_METHOD(int32_t, SetRecordingDevice, (WindowsDeviceType), (override));
  MOCK_METHOD(int32_t, SetLoopbackDevice, (uint16_t), (override));
  // Availability comes back through the reference, while the matching IsInitialized query returns
  // its bool directly. By default this reports 0 with the flag untouched: a caller that preset
  // false sees a successful call and false.
  MOCK_METHOD(int32_t, LoopbackIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, InitLoopback, (), (override));
  MOCK_METHOD(bool, LoopbackIsInitialized, (), (const, override));
  MOCK_METHOD(int32_t, StartLoopback, (), (override));
  MOCK_METHOD(int32_t, StopLoopback, (), (override));
  MOCK_METHOD(bool, LoopbackIsStarted, (), (const, override));
  MOCK_METHOD(int16_t, LoopbackDeviceCount, (), (override));
  MOCK_METHOD(int32_t, SetLoopbackSampleRate, (uint32_t), (override));
  MOCK_METHOD(int32_t, LoopbackSampleRate, (uint32_t&), (const, override));
  MOCK_METHOD(int32_t, SetLoopbackChannels, (uint8_t), (override));
  MOCK_METHOD(int32_t, LoopbackChannels, (uint8_t&), (const, override));
  MOCK_METHOD(int32_t, InitForLoopback, (), (override));
  MOCK_METHOD(int32_t, PlayoutIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, InitPlayout, (), (override));
  MOCK_METHOD(bool, PlayoutIsInitialized, (), (const, override));
  MOCK_METHOD(int32_t, RecordingIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, InitRecording, (), (override));
  MOCK_METHOD(bool, RecordingIsInitialized, (), (const, override));
  MOCK_METHOD(int32_t, StartPlayout, (), (override));
  MOCK_METHOD(int32_t, StopPlayout, (), (override));
  MOCK_METHOD(bool, IsPlaying, (), (const, override));
  MOCK_METHOD(int32_t, StartRecording, (), (override));
  MOCK_METHOD(int32_t, StopRecording, (), (override));
  MOCK_METHOD(bool, IsRecording, (), (const, override));
  MOCK_METHOD(int32_t, SetAGC, (bool), (override));
  MOCK_METHOD(bool, AGC, (), (const, override));
  MOCK_METHOD(int32_t, SetWaveOutVolume, (uint16_t, uint16_t), (override));
  // Two values come back through references, so an action must set argument 0 and argument 1
  // separately.
  MOCK_METHOD(int32_t, WaveOutVolume, (uint16_t&, uint16_t&), (const, override));
  MOCK_METHOD(int32_t, SpeakerIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, InitSpeaker, (), (override));
  MOCK_METHOD(bool, SpeakerIsInitialized, (), (const, override));
  MOCK_METHOD(int32_t, MicrophoneIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, InitMicrophone, (), (override));
  MOCK_METHOD(bool, MicrophoneIsInitialized, (), (const, override));
  MOCK_METHOD(int32_t, SpeakerVolumeIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, SetSpeakerVolume, (uint32_t), (override));
  MOCK_METHOD(int32_t, SpeakerVolume, (uint32_t&), (const, override));
  MOCK_METHOD(int32_t, MaxSpeakerVolume, (uint32_t&), (const, override));
  MOCK_METHOD(int32_t, MinSpeakerVolume, (uint32_t&), (const, override));
  MOCK_METHOD(int32_t, SpeakerVolumeStepSize, (uint16_t&), (const, override));
  MOCK_METHOD(int32_t, MicrophoneVolumeIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, SetMicrophoneVolume, (uint32_t), (override));
  MOCK_METHOD(int32_t, MicrophoneVolume, (uint32_t&), (const, override));
  MOCK_METHOD(int32_t, MaxMicrophoneVolume, (uint32_t&), (const, override));
  MOCK_METHOD(int32_t, MinMicrophoneVolume, (uint32_t&), (const, override));
  MOCK_METHOD(int32_t, MicrophoneVolumeStepSize, (uint16_t&), (const, override));
  MOCK_METHOD(int32_t, SpeakerMuteIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, SetSpeakerMute, (bool), (override));
  MOCK_METHOD(int32_t, SpeakerMute, (bool&), (const, override));
  MOCK_METHOD(int32_t, MicrophoneMuteIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, SetMicrophoneMute, (bool), (override));
  MOCK_METHOD(int32_t, MicrophoneMute, (bool&), (const, override));
  MOCK_METHOD(int32_t, MicrophoneBoostIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, SetMicrophoneBoost, (bool), (override));
  MOCK_METHOD(int32_t, MicrophoneBoost, (bool&), (const, override));
  MOCK_METHOD(int32_t, StereoPlayoutIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, SetStereoPlayout, (bool), (override));
  MOCK_METHOD(int32_t, StereoPlayout, (bool&), (const, override));
  MOCK_METHOD(int32_t, StereoRecordingIsAvailable, (bool&), (override));
  MOCK_METHOD(int32_t, SetStereoRecording, (bool), (override));
  MOCK_METHOD(int32_t, StereoRecording, (bool&), (const, override));
  MOCK_METHOD(int32_t, SetPlayoutBuffer, (BufferType, uint16_t), (override));
  // Both outputs need setting, and they differ in type: argument 0 is a BufferType and argument 1
  // a uint16_t.
  MOCK_METHOD(int32_t, PlayoutBuffer, (BufferType&, uint16_t&), (const, override));
  MOCK_METHOD(int32_t, PlayoutDelay, (uint16_t&), (const, override));
  MOCK_METHOD(int32_t, RecordingDelay, (uint16_t&), (const, override));
  MOCK_METHOD(int32_t, CPULoad, (uint16_t&), (const, override));
  MOCK_METHOD(int32_t, SetRecordingSampleRate, (uint32_t), (override));
  MOCK_METHOD(int32_t, SetPlayoutSampleRate, (uint32_t), (override));
  MOCK_METHOD(int32_t, RecordingSampleRate, (uint32_t&), (const, override));
  MOCK_METHOD(int32_t, PlayoutSampleRate, (uint32_t&), (const, override));
  MOCK_METHOD(int32_t, SetLoudspeakerStatus, (bool), (override));
  MOCK_METHOD(int32_t, GetLoudspeakerStatus, (bool&), (const, override));
  MOCK_METHOD(int32_t, ResetAudioDevice, (), (override));
  // The parentheses around the parameter list keep its commas from being read as separators
  // between the macro's own arguments.
  MOCK_METHOD(int32_t, SoundDeviceControl, (unsigned int, unsigned int, unsigned int, unsigned int),
              (override));
  MOCK_METHOD(int32_t, EnableBuiltInAEC, (bool), (override));
  MOCK_METHOD(bool, BuiltInAECIsEnabled, (), (const, override));
  MOCK_METHOD(bool, PlayoutWarning, (), (const, override));
  MOCK_METHOD(bool, PlayoutError, (), (const, override));
  MOCK_METHOD(bool, RecordingWarning, (), (const, override));
  MOCK_METHOD(bool, RecordingError, (), (const, override));
  // With a void result there is no default value to notice, so an expectation is the way for a
  // test to learn that the call was made.
  MOCK_METHOD(void, ClearPlayoutWarning, (), (override));
  MOCK_METHOD(void, ClearPlayoutError, (), (override));
  MOCK_METHOD(void, ClearRecordingWarning, (), (override));
  MOCK_METHOD(void, ClearRecordingError, (), (override));
  // The mock does nothing with the pointer beyond passing it to matchers and actions. A test that
  // needs the buffer later has to store it, for instance with testing::SaveArg<0>.
  MOCK_METHOD(void, AttachAudioBuffer, (AudioDeviceBuffer*), (override));
  // Lets a test see when the module destroys its device.
  MOCK_METHOD(void, Die, ());
  // The call sits in the destructor body because the mock's members still exist there; they are
  // torn down, and their expectations verified, after the body ends. Die is not part of the base
  // interface and so has no override. On a plain mock, destruction without an expectation on Die
  // makes gMock print an uninteresting call warning.
  ~MockAudioDevice() override { Die(); }
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_AUDIO_DEVICE_MOCK_AUDIO_DEVICE_H_
