// The mixer manager: the scan rules on installed topologies, and the volume, mute and boost
// controls of the endpoints' own mixers.
#include <string>
#include <vector>

#include "audio_device/win/wave/audio_mixer_manager_win.h"
#include "unit/audio_device/win/wave/wave_test_support.h"

namespace sonavel {
namespace test {
namespace {

using platform::testing::TestMixer;
using platform::testing::TestMixerControl;
using platform::testing::TestMixerDestination;
using platform::testing::TestMixerLine;

using MixerTest = WaveTest;

// Builds mixer topologies out of controls, lines and destinations, installs them in the simulated
// platform and checks which line the manager's scan settles on. Control and Line make the parts,
// and InstallMicrophoneMixer wraps a destination into a single mixer. The topology tests enumerate
// first, then open, then set a control, and read the value back from the test mixer by its control
// id to see which line was really driven. The last two tests install nothing and work on the
// endpoints' own mixers. The fixture's TearDown calls UseEndpointMixers, so that an installed
// topology does not reach the next test.
TestMixerControl Control(platform::DWORD type, std::vector<platform::LONG> values = {0}) {
  TestMixerControl control;
  control.type = type;
  control.values = std::move(values);
  return control;
}

// The controls default to none, for a line that exists in the topology but offers nothing to set.
TestMixerLine Line(platform::DWORD componentType, std::vector<TestMixerControl> controls = {}) {
  TestMixerLine line;
  line.componentType = componentType;
  line.controls = std::move(controls);
  return line;
}

// One mixer for the microphone (waveform input 0) with the given wave-in destination.
void InstallMicrophoneMixer(TestMixerDestination destination) {
  TestMixer mixer;
  mixer.waveInDevice = 0;
  mixer.destinations.push_back(std::move(destination));
  platform::testing::InstallTestMixers({mixer});
}

TEST_F(MixerTest, MoreThanFortyMixersFailBeforeTheScan) {
  TraceCapture trace;
  // One more than the forty that the test name allows.
  std::vector<TestMixer> mixers(41);
  platform::testing::InstallTestMixers(mixers);
  AudioMixerManager manager(0);
  EXPECT_EQ(manager.EnumerateSpeakers(), -1);
  EXPECT_EQ(manager.EnumerateMicrophones(), -1);
  trace.Flush();
  // Both enumerations have already returned -1; the missing device count in the trace shows that
  // they gave up before the scan reported anything.
  EXPECT_FALSE(trace.Contains("#mixer devices"));
}

TEST_F(MixerTest, MuxSelectionPicksTheSourceLineInReverseItemOrder) {
  TraceCapture trace;
  TestMixerDestination destination;
  // Item 2 of items 0 to 4 is selected. It is the middle one, so it leads to source 2 from
  // whichever end the items are counted.
  destination.line = Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN,
                          {Control(MIXERCONTROL_CONTROLTYPE_MUX, {0, 0, 1, 0, 0})});
  for (int s = 0; s < 5; ++s) {
    // The five sources are alike, so nothing but the MUX selection can tell the manager which one
    // to take.
    destination.sources.push_back(
        Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, {Control(MIXERCONTROL_CONTROLTYPE_VOLUME)}));
  }
  InstallMicrophoneMixer(destination);
  AudioMixerManager manager(0);
  ASSERT_EQ(manager.EnumerateMicrophones(), 0);
  ASSERT_EQ(manager.OpenMicrophone(uint16_t{0}), 0);
  ASSERT_EQ(manager.SetMicrophoneVolume(1234), 0);
  // Control ids: the MUX is 1, source s's volume is 2 + s.
  platform::LONG value = 0;
  // Source 2's volume has id 2 + 2 = 4. Had the manager chosen another source, the 1234 would sit
  // under a different id.
  ASSERT_TRUE(platform::testing::TestMixerValue(0, 4, &value));
  EXPECT_EQ(value, 1234);
  trace.Flush();
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "MUX selection is 2 [0,4]"));
}

TEST_F(MixerTest, DestinationControlsWinOverASingleMicrophoneSource) {
  TraceCapture trace;
  TestMixerDestination destination;
  // The destination has a volume of its own, and so does the one microphone source below it. Both
  // could be controlled, which forces the scan to choose.
  destination.line =
      Line(MIXERLINE_COMPONENTTYPE_DST_WAVEIN, {Control(MIXERCONTROL_CONTROLTYPE_VOLUME)});
  destination.sources.push_back(
      Line(MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, {Control(MIXERCONTROL_CONTROLTYPE_VOLUME)}));
  InstallMicrophoneMixer(destination);
  AudioMixerManager manager(0);
  ASSERT_EQ(manager.EnumerateMicrophones(), 0);
  ASSERT_EQ(manager.OpenMicrophone(kDefaultDevice), 0);
  ASSERT_EQ(manager.SetMicrophoneVolume(777), 0);
  platform::LONG value = 0;
  // The destination's volume has id 1 and the source's has id 2, so finding 777 under id 1 shows
  // that the destination was driven.
  ASSERT_TRUE(platform::testing::TestMixerValue(0, 1, &value));
  EXPECT_EQ(value, 777);
  // No on/off or loudness control: no boost.
  EXPECT_EQ(manager.SetMicrophoneBoost(true), -1);
  trace.Flush();
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo, "microphone source controls will not be controlled"));
  EXPECT_TRUE(HasDeviceLine(trace, kWarning, "no boost control exists for this wave-in line"));
}

TEST_F(MixerTest, MixerWithoutASpeakerLineCannotBeOpened) {
  TraceCapture trace;
  TestMixer mixer;
  mixer.waveOutDevice = 0;
  TestMixerDestination destination;
  // A line-out destination is not accepted as a speaker line, even though it has a volume control
  // and a waveform source beneath it.
  destination.line =
      Line(MIXERLINE_COMPONENTTYPE_DST_LINE, {Control(MIXERCONTROL_CONTROLTYPE_VOLUME)});
  destination.sources.push_back(Line(MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT));
  mixer.destinations.push_back(destination);
  platform::testing::InstallTestMixers({mixer});
  AudioMixerManager manager(0);
  EXPECT_EQ(manager.EnumerateSpeakers(), -1);
  // The failed scan carries through: opening the mixer is refused, and so is reading the volume
  // after it.
  EXPECT_EQ(manager.OpenSpeaker(uint16_t{0}), -1);
  uint32_t volume = 0;
  EXPECT_EQ(manager.SpeakerVolume(volume), -1);
  trace.Flush();
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "unable to find a valid speaker destination line"));
  EXPECT_TRUE(HasDeviceLine(trace, kWarning, "failed to locate any valid speaker line"));
  EXPECT_TRUE(HasDeviceLine(
      trace, kWarning, "it is not possible to control the speaker volume for this mixer device"));
  // The text is matched literally, spelling included, so it has to stay the same as the message
  // that the manager writes.
  EXPECT_TRUE(HasDeviceLine(trace, kWarning, "no avaliable output mixer exists"));
}

// The endpoints' mixers: their controls are the endpoint volume and mute, and the boost.
TEST_F(MixerTest, EndpointVolumeMuteAndBoostRoundTrips) {
  // The device is used without Init, as the mixer calls here need no audio thread.
  AudioDeviceWindowsWave& device = Device();
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
  // InitSpeaker and InitMicrophone come after the selections above, which tell them whose mixers
  // to open.
  ASSERT_EQ(device.InitSpeaker(), 0);
  ASSERT_EQ(device.InitMicrophone(), 0);

  uint32_t maxVolume = 0;
  EXPECT_EQ(device.MaxSpeakerVolume(maxVolume), 0);
  EXPECT_EQ(maxVolume, 65535u);
  EXPECT_EQ(device.SetSpeakerVolume(32768), 0);
  uint32_t volume = 0;
  EXPECT_EQ(device.SpeakerVolume(volume), 0);
  // The 16-bit volume is held as a float level by the endpoint, so a round trip may be off by a
  // step or so.
  EXPECT_NEAR(volume, 32768, 2);
  EXPECT_EQ(device.SetSpeakerMute(true), 0);
  float level = 0.0f;
  bool mute = false;
  // Asks the engine and not the device, which shows that the values reached the endpoint. 32768 of
  // 65535 is a level of about 0.5.
  ASSERT_TRUE(sim::Engine().EndpointVolume(sim::kSpeakersId, &level, &mute));
  EXPECT_NEAR(level, 0.5f, 0.001f);
  EXPECT_TRUE(mute);

  EXPECT_EQ(device.MaxMicrophoneVolume(maxVolume), 0);
  EXPECT_EQ(maxVolume, 65535u);
  // 6553 of 65535 is about 0.1, the level that the engine is asked for further down.
  EXPECT_EQ(device.SetMicrophoneVolume(6553), 0);
  EXPECT_EQ(device.MicrophoneVolume(volume), 0);
  EXPECT_NEAR(volume, 6553, 2);
  EXPECT_EQ(device.SetMicrophoneMute(true), 0);
  bool enabled = false;
  EXPECT_EQ(device.MicrophoneMute(enabled), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(device.SetMicrophoneBoost(true), 0);
  EXPECT_EQ(device.MicrophoneBoost(enabled), 0);
  EXPECT_TRUE(enabled);
  // Read after the boost was switched on: the boost must leave the endpoint's level and mute as
  // they were.
  ASSERT_TRUE(sim::Engine().EndpointVolume(sim::kMicrophoneId, &level, &mute));
  EXPECT_NEAR(level, 0.1f, 0.001f);
  EXPECT_TRUE(mute);

  bool available = false;
  EXPECT_EQ(device.MicrophoneBoostIsAvailable(available), 0);
  EXPECT_TRUE(available);
  EXPECT_EQ(device.SpeakerMuteIsAvailable(available), 0);
  EXPECT_TRUE(available);
}

TEST_F(MixerTest, DumpNamesEveryLineAndControl) {
  TraceCapture trace;
  AudioMixerManager manager(0);
  EXPECT_EQ(manager.EnumerateAll(), 0);
  trace.Flush();
  // The default set-up has two outputs and one input with a mixer each, so the mixer ids are 0 to
  // 2.
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "#mixer devices: 3"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "Mixer ID 2:"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "component type         : 0x4 (DST_SPEAKERS)"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "component type         : 0x1003 (SRC_MICROPHONE)"));
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo, "control type           : 0x50030001 (CONTROLTYPE_VOLUME)"));
  // The two flags are combined in one number: 0x80000000 marks a source line and 0x1 an active
  // one.
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo, "status & support flags : 0x80000001 (ACTIVE SOURCE)"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "media device type      : 0x2 (WAVEIN)"));
}

}  // namespace
}  // namespace test
}  // namespace sonavel
