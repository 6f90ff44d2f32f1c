// Endpoint volume and mute, boost, and the playout-buffer settings.
#include "unit/audio_device/win/core_audio/core_audio_test_support.h"

namespace sonavel {
namespace test {
namespace {

using CoreAudioVolumeTest = CoreAudioTest;

// Reads the level from the engine, not through the device under test. The initial -1 lies outside
// the scalar range of 0 to 1, so a lookup that wrote nothing could not pass for a real level.
float SpeakersLevel() {
  float level = -1.0f;
  bool mute = false;
  sim::Engine().EndpointVolume(sim::kSpeakersId, &level, &mute);
  return level;
}

// There are two thresholds: availability can be asked once an endpoint is selected, but reading
// the volume also needs InitSpeaker.
TEST_F(CoreAudioVolumeTest, SpeakerControlsNeedAnInitialisedSpeaker) {
  AudioDeviceWindowsCore& device = Device();
  uint32_t volume = 0;
  uint16_t step = 0;
  bool flag = false;
  EXPECT_EQ(device.SpeakerIsAvailable(flag), -1);
  EXPECT_EQ(device.SetSpeakerVolume(100), -1);
  EXPECT_EQ(device.SpeakerVolume(volume), -1);
  EXPECT_EQ(device.MaxSpeakerVolume(volume), -1);
  EXPECT_EQ(device.SpeakerVolumeStepSize(step), -1);
  EXPECT_EQ(device.SetSpeakerMute(true), -1);
  EXPECT_EQ(device.SpeakerMute(flag), -1);
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  EXPECT_EQ(device.SpeakerIsAvailable(flag), 0);
  EXPECT_TRUE(flag);
  // Selected but not initialised.
  EXPECT_EQ(device.SpeakerVolume(volume), -1);
}

// The device scales the endpoint's 0.0 to 1.0 level by 255 and drops the fraction: 0.5 gives
// 127.5, reported as 127. In the other direction 255 becomes exactly 1.0.
TEST_F(CoreAudioVolumeTest, SpeakerVolumeMapsZeroTo255OntoTheScalarLevel) {
  // Keeps the default speakers' id, because SpeakersLevel looks the endpoint up by it.
  sim::EndpointConfig speakers = RenderEndpoint(sim::kSpeakersId, sim::kSpeakersName);
  speakers.volume.level = 0.5f;
  UseEndpoints({speakers});
  AudioDeviceWindowsCore& device = Device();
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitSpeaker(), 0);

  uint32_t volume = 0;
  EXPECT_EQ(device.SpeakerVolume(volume), 0);
  EXPECT_EQ(volume, 127u);
  // 256 is one above the range. It must be refused, not clamped, so the endpoint stays at 0.5.
  EXPECT_EQ(device.SetSpeakerVolume(256), -1);
  EXPECT_FLOAT_EQ(SpeakersLevel(), 0.5f);
  EXPECT_EQ(device.SetSpeakerVolume(255), 0);
  EXPECT_FLOAT_EQ(SpeakersLevel(), 1.0f);
  EXPECT_EQ(device.SpeakerVolume(volume), 0);
  EXPECT_EQ(volume, 255u);

  // Starts at 1, which is neither the maximum nor the minimum, so both reads must really write it.
  uint32_t limit = 1;
  uint16_t step = 0;
  EXPECT_EQ(device.MaxSpeakerVolume(limit), 0);
  EXPECT_EQ(limit, 255u);
  EXPECT_EQ(device.MinSpeakerVolume(limit), 0);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(device.SpeakerVolumeStepSize(step), 0);
  EXPECT_EQ(step, 1);

  bool available = false;
  EXPECT_EQ(device.SpeakerVolumeIsAvailable(available), 0);
  EXPECT_TRUE(available);
}

TEST_F(CoreAudioVolumeTest, AFailedVolumeCallIsReported) {
  TraceCapture trace;
  AudioDeviceWindowsCore& device = Device();
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitSpeaker(), 0);
  // Injected after InitSpeaker has succeeded. The volume of 10 is in range, so the -1 comes from
  // the failing endpoint call and not from the argument check.
  sim::Engine().InjectFault("IAudioEndpointVolume::SetMasterVolumeLevelScalar", E_FAIL);
  EXPECT_EQ(device.SetSpeakerVolume(10), -1);
  EXPECT_TRUE(HasDeviceLine(trace, kError, "Core Audio method failed (hr=0x80004005)"));
}

TEST_F(CoreAudioVolumeTest, MuteGoesToTheEndpoint) {
  AudioDeviceWindowsCore& device = Device();
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  // Whether mute is available can be asked with the endpoint merely selected; InitSpeaker follows
  // only for the calls that change or read it.
  bool available = false;
  EXPECT_EQ(device.SpeakerMuteIsAvailable(available), 0);
  EXPECT_TRUE(available);
  ASSERT_EQ(device.InitSpeaker(), 0);
  EXPECT_EQ(device.SetSpeakerMute(true), 0);
  float level = 0.0f;
  bool mute = false;
  // Asks the engine directly, so a device that only remembered the flag without passing it on
  // would fail here.
  ASSERT_TRUE(sim::Engine().EndpointVolume(sim::kSpeakersId, &level, &mute));
  EXPECT_TRUE(mute);
  bool enabled = false;
  EXPECT_EQ(device.SpeakerMute(enabled), 0);
  EXPECT_TRUE(enabled);

  // The speaker stays initialised while the microphone is set up, so both endpoints' controls are
  // held by one device at the same time.
  ASSERT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitMicrophone(), 0);
  EXPECT_EQ(device.SetMicrophoneMute(true), 0);
  ASSERT_TRUE(sim::Engine().EndpointVolume(sim::kMicrophoneId, &level, &mute));
  EXPECT_TRUE(mute);
  EXPECT_EQ(device.MicrophoneMute(enabled), 0);
  EXPECT_TRUE(enabled);
}

// Follows the speaker's rules: setting fails before a device is selected and initialised, 256 is
// refused, and 255 survives the round trip through the scalar level.
TEST_F(CoreAudioVolumeTest, MicrophoneVolume) {
  AudioDeviceWindowsCore& device = Device();
  EXPECT_EQ(device.SetMicrophoneVolume(10), -1);
  ASSERT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
  bool available = false;
  EXPECT_EQ(device.MicrophoneVolumeIsAvailable(available), 0);
  EXPECT_TRUE(available);
  ASSERT_EQ(device.InitMicrophone(), 0);
  EXPECT_EQ(device.SetMicrophoneVolume(256), -1);
  EXPECT_EQ(device.SetMicrophoneVolume(255), 0);
  uint32_t volume = 0;
  EXPECT_EQ(device.MicrophoneVolume(volume), 0);
  EXPECT_EQ(volume, 255u);
  EXPECT_EQ(device.MaxMicrophoneVolume(volume), 0);
  EXPECT_EQ(volume, 255u);
}

// The query itself succeeds and answers no, whereas setting or reading the boost returns -1. The
// flag starts true so that the false must come from the call.
TEST_F(CoreAudioVolumeTest, BoostIsNeverAvailable) {
  AudioDeviceWindowsCore& device = Device();
  bool flag = true;
  EXPECT_EQ(device.MicrophoneBoostIsAvailable(flag), 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(device.SetMicrophoneBoost(true), -1);
  EXPECT_EQ(device.MicrophoneBoost(flag), -1);
}

TEST_F(CoreAudioVolumeTest, PlayoutBufferReportsTheFixedSizeOrTheMeasuredDelay) {
  AudioDeviceWindowsCore& device = Device();
  // Starts as the type that is not expected, so the adaptive result shows that the call filled it
  // in.
  BufferType type = kFixedBufferSize;
  uint16_t size = 0;
  EXPECT_EQ(device.PlayoutBuffer(type, size), 0);
  EXPECT_EQ(type, kAdaptiveBufferSize);
  EXPECT_EQ(size, 0);  // nothing plays: no delay measured

  // In fixed mode the configured size comes back as it was set, 120 here, although nothing is
  // playing.
  EXPECT_EQ(device.SetPlayoutBuffer(kFixedBufferSize, 120), 0);
  EXPECT_EQ(device.PlayoutBuffer(type, size), 0);
  EXPECT_EQ(type, kFixedBufferSize);
  EXPECT_EQ(size, 120);

  // Back to adaptive: the size is the delay the render thread measures.
  EXPECT_EQ(device.SetPlayoutBuffer(kAdaptiveBufferSize, 50), 0);
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitPlayout(), 0);
  ASSERT_EQ(device.StartPlayout(), 0);
  uint16_t delay = 0;
  // The delay is measured on the render thread, so it can still be 0 just after the start. Polling
  // until it is positive keeps the checks below from racing with the first measurement.
  EXPECT_TRUE(Eventually([&] { return device.PlayoutDelay(delay) == 0 && delay > 0; }));
  EXPECT_EQ(device.PlayoutBuffer(type, size), 0);
  EXPECT_EQ(type, kAdaptiveBufferSize);
  EXPECT_GT(size, 0);
  // Only bounds are checked, because the measured delay depends on thread timing. The 50 passed
  // with the adaptive type is not expected back.
  EXPECT_LT(size, 200);
  EXPECT_EQ(device.StopPlayout(), 0);
}

}  // namespace
}  // namespace test
}  // namespace sonavel
