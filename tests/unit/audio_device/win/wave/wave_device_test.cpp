// The waveform device: selection and names, opening and closing, starting and stopping, the
// playout delay adaptation, the timer supervision and the recording side's checks.
#include <string>

#include "unit/audio_device/win/wave/wave_test_support.h"

namespace sonavel {
namespace test {
namespace {

// Tests the waveform device in two ways: through its public calls, while the simulated platform
// counts open handles and prepared headers, and through WaveDeviceTestPeer, which runs single
// steps of the audio thread on the test's own thread. Device() skips Init, and with it the audio
// thread, unless it is passed true; without that thread, the peer can set fields and count steps
// with nothing else changing them. Captured trace lines confirm which branch a step took.
// Afterwards the fixture's TearDown destroys the device and expects no handle, header, thread or
// timer to remain.
constexpr const char* kDebug = "DEBUG     ; ";
using platform::DWORD;

using WaveDeviceTest = WaveTest;

TEST_F(WaveDeviceTest, SelectionByIndexChecksTheRange) {
  struct Case {
    bool playout;
    uint16_t index;
    int32_t result;
    const char* trace;
  };
  // The default set-up: two output devices (speakers, headphones), one input (microphone).
  const Case cases[] = {
      {true, 1, 0, "number of availiable waveform-audio output devices is 2"},
      {true, 2, -1, "device index is out of range [0,1]"},
      {false, 0, 0, "number of availiable waveform-audio input devices is 1"},
      {false, 1, -1, "device index is out of range [0,0]"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a message from an earlier case cannot satisfy this one.
    TraceCapture trace;
    // Device() creates the device once, so the four cases run on the same object. A selection that
    // fails follows one that succeeded on the same side.
    AudioDeviceWindowsWave& device = Device();
    const int32_t result =
        c.playout ? device.SetPlayoutDevice(c.index) : device.SetRecordingDevice(c.index);
    EXPECT_EQ(result, c.result) << c.trace;
    trace.Flush();
    EXPECT_TRUE(trace.Contains(c.trace)) << c.trace;
  }
}

TEST_F(WaveDeviceTest, NamesAndFunctionInstanceIds) {
  struct Case {
    const char* fault;  // the driver message that fails, if any
    bool idIsEndpointId;
    const char* trace;
  };
  // The id takes two driver messages, one for its size and one for the text. If either fails, the
  // call still succeeds and the device name stands in for the id.
  const Case cases[] = {
      {nullptr, true, nullptr},
      {"waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE)", false,
       "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE) failed (err=1)"},
      {"waveOutMessage(DRV_QUERYFUNCTIONINSTANCEID)", false,
       "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEID) failed (err=1)"},
  };
  for (const Case& c : cases) {
    TraceCapture trace;
    if (c.fault != nullptr) {
      platform::testing::FailWaveCall(c.fault, MMSYSERR_ERROR);
    }
    // Filled beforehand, so that a buffer the call never wrote would show up in the comparisons.
    char name[kAdmMaxDeviceNameSize] = "x";
    char id[kAdmMaxGuidSize] = "x";
    // Index -1 names device 0.
    ASSERT_EQ(Device().PlayoutDeviceName(static_cast<uint16_t>(-1), name, id), 0);
    // The platform cuts product names to 31 characters.
    EXPECT_EQ(std::string(name), std::string(sim::kSpeakersName).substr(0, 31));
    EXPECT_EQ(std::string(id),
              c.idIsEndpointId ? std::string(sim::kSpeakersId) : std::string(name));
    if (c.trace != nullptr) {
      trace.Flush();
      EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, c.trace)) << c.trace;
      EXPECT_TRUE(trace.Contains("Error details: An unspecified error occurred"));
    }
  }
  char name[kAdmMaxDeviceNameSize];
  char id[kAdmMaxGuidSize];
  ASSERT_EQ(Device().RecordingDeviceName(0, name, id), 0);
  EXPECT_EQ(std::string(id), sim::kMicrophoneId);
  // There is one input device, so index 1 is out of range.
  EXPECT_EQ(Device().RecordingDeviceName(1, name, id), -1);
  // The name buffer is required; a null one makes the call fail although the device index is
  // valid.
  EXPECT_EQ(Device().PlayoutDeviceName(0, nullptr, id), -1);
}

TEST_F(WaveDeviceTest, OpenAndCloseLeaveNoHandleOrPreparedHeader) {
  TraceCapture trace;
  AudioDeviceWindowsWave& device = Device();
  // The order is enforced: a device must be selected before InitPlayout, and InitPlayout must
  // succeed before StartPlayout.
  EXPECT_EQ(device.InitPlayout(), -1) << "no output device selected";
  EXPECT_EQ(device.StartPlayout(), -1) << "not initialised";
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitPlayout(), 0);
  // InitPlayout prepares the whole ring of playout headers at once, before anything is played.
  EXPECT_EQ(platform::testing::PreparedWaveHeaders(), 200);
  // The waveform device and the speaker's mixer.
  EXPECT_EQ(platform::testing::LiveWaveHandles(), 2);
  // InitSpeaker was not called here; InitPlayout opened the speaker's mixer itself, which is the
  // second handle counted above.
  EXPECT_TRUE(device.SpeakerIsInitialized());
  EXPECT_EQ(device.SetPlayoutDevice(uint16_t{1}), -1) << "selection while initialised";
  ASSERT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitRecording(), 0);
  // The two playout handles plus the input device and the microphone's mixer.
  EXPECT_EQ(platform::testing::LiveWaveHandles(), 4);
  // Recording headers are prepared only when recording starts.
  EXPECT_EQ(platform::testing::PreparedWaveHeaders(), 200);

  EXPECT_EQ(device.StopRecording(), 0);
  EXPECT_EQ(device.StopPlayout(), 0);
  EXPECT_EQ(platform::testing::PreparedWaveHeaders(), 0);
  // Only the two mixers stay open, until Terminate or the device's end.
  EXPECT_EQ(platform::testing::LiveWaveHandles(), 2);
  trace.Flush();
  // Recording was initialised but never started, so there are no input headers for StopRecording
  // to unprepare.
  EXPECT_FALSE(trace.Contains("waveInUnprepareHeader() will be performed"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "_hWaveOut is now set to NULL"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "_hWaveIn is now set to NULL"));
  // These starting values, 80 and 25, are what the threshold tests below count from.
  EXPECT_TRUE(HasLine(trace, kDebugInfo, kUtility0,
                      "initial playout status: _playBufDelay=80, _minPlayBufDelay=25"));
}

TEST_F(WaveDeviceTest, CommunicationRoleFallsBackToTheDefaultDevice) {
  TraceCapture trace;
  AudioDeviceWindowsWave& device = Device();
  ASSERT_EQ(device.SetPlayoutDevice(kDefaultCommunicationDevice), 0);
  // The speaker side's probe and the query for the communication device both fail.
  platform::testing::FailWaveCall("waveOutOpen", MMSYSERR_NODRIVER, 2);
  // The two faults are used up by those two attempts, so the open of the default device that
  // follows goes through.
  ASSERT_EQ(device.InitPlayout(), 0);
  trace.Flush();
  EXPECT_TRUE(HasDeviceLine(
      trace, kDebugInfo, "unable to open default communication device => using default instead"));
  EXPECT_EQ(device.StopPlayout(), 0);
}

TEST_F(WaveDeviceTest, StartRunsOnTheAudioThreadAndTerminateClosesEverything) {
  // Passing true runs Init, which brings up the audio thread that the two starts below depend on.
  AudioDeviceWindowsWave& device = Device(true);
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitPlayout(), 0);
  ASSERT_EQ(device.InitRecording(), 0);
  ASSERT_EQ(device.StartPlayout(), 0);
  EXPECT_EQ(device.StartPlayout(), 0) << "already playing";
  ASSERT_EQ(device.StartRecording(), 0);
  EXPECT_TRUE(device.IsPlaying());
  EXPECT_TRUE(device.IsRecording());
  // Waits until recorded audio has really arrived at the transport, so that Terminate meets two
  // sides in full operation.
  EXPECT_TRUE(Transport().WaitForBlocks(20));
  // Terminate with both sides running: no handle stays open, no header prepared.
  EXPECT_EQ(device.Terminate(), 0);
  EXPECT_EQ(platform::testing::LiveWaveHandles(), 0);
  EXPECT_EQ(platform::testing::PreparedWaveHeaders(), 0);
  EXPECT_FALSE(device.IsPlaying());
  // Both sides must be selected again.
  EXPECT_EQ(device.Init(), 0);
  EXPECT_EQ(device.InitPlayout(), -1);
  EXPECT_EQ(device.InitRecording(), -1);
  EXPECT_EQ(device.Terminate(), 0);

  // The blocks are examined after Terminate, when recording has ended. 480 samples at 48000 Hz are
  // 10 ms of mono audio.
  for (const RecordingTransport::Block& block : Transport().Blocks()) {
    EXPECT_EQ(block.samples, 480u);
    EXPECT_EQ(block.channels, 1);
    EXPECT_EQ(block.rate, 48000u);
  }
}

TEST_F(WaveDeviceTest, EmptyQueueRaisesTheThresholdsInAFourStepCycle) {
  TraceCapture trace;
  AudioDeviceWindowsWave& device = Device();
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitPlayout(), 0);
  WaveDeviceTestPeer peer(device);
  // Not playing, the device reports nothing queued: every step sees an empty queue.
  struct Step {
    uint16_t playBufDelay;
    uint16_t minPlayBufDelay;
    const char* trace;
  };
  // From 80 and 25, the steps add 15 and 10, then 15 and 20, then 30 and 25; the fourth counts as
  // erZero=1 again and adds 15 and 10. The trace shows the sums before limiting, the fields show
  // them after: in step three 55 + 25 = 80 becomes 65, and in step four 140 + 15 = 155 becomes 150
  // and 65 + 10 = 75 becomes 65.
  const Step steps[] = {
      {95, 35, "New playout states (er=0, erZero=1): minPlayBufDelay=35, playBufDelay=95"},
      {110, 55, "New playout states (er=0,erZero=2): minPlayBufDelay=55, playBufDelay=110"},
      {140, 65, "New playout states (er=0, erZero=3): minPlayBufDelay=80, playBufDelay=140"},
      {150, 65, "New playout states (er=0, erZero=1): minPlayBufDelay=75, playBufDelay=155"},
  };
  for (const Step& step : steps) {
    // More than 30 steps since the last adaptation.
    peer.SetPlayProcCalls(100);
    EXPECT_EQ(peer.PlayStep(), 0);
    EXPECT_EQ(device.PlayBufDelayForTesting(), step.playBufDelay) << step.trace;
    EXPECT_EQ(device.MinPlayBufDelayForTesting(), step.minPlayBufDelay) << step.trace;
    // With an empty queue the check interval is 5; with a full one, in the next test, it is 2.
    EXPECT_EQ(peer.PlayCheckInterval(), 5);
    trace.Flush();
    EXPECT_TRUE(HasLine(trace, kDebug, kUtility0, step.trace)) << step.trace;
  }
  EXPECT_TRUE(HasLine(trace, kDebug, kUtility0, "Playout threshold is limited to 150"));
  EXPECT_TRUE(HasLine(trace, kDebug, kUtility0, "Minimum playout threshold is limited to 65"));
  // Each step wrote one block into the ring.
  EXPECT_EQ(peer.NextPlayBlock(), 4);
  EXPECT_EQ(device.StopPlayout(), 0);
}

TEST_F(WaveDeviceTest, FullQueueWritesNothingAndChecksEveryTwoMilliseconds) {
  TraceCapture trace;
  AudioDeviceWindowsWave& device = Device();
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitPlayout(), 0);
  WaveDeviceTestPeer peer(device);
  // 30 blocks of 10 ms lie far above the starting threshold of 80 ms, so the step has no reason to
  // write another.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(peer.WriteSilentBlock(), 0);  // 300 ms queued
  }
  // Set by hand, without StartPlayout. While this flag is off the device reports nothing queued,
  // and the 300 ms above would go unnoticed.
  peer.SetPlaying(true);
  // The step after 2000 also lowers the threshold by one and ends the start-up phase.
  peer.SetPlayProcCalls(2000);
  EXPECT_EQ(peer.PlayStep(), 0);
  // The index was moved to 30 by the silent blocks alone.
  EXPECT_EQ(peer.NextPlayBlock(), 30) << "no block written";
  EXPECT_EQ(peer.PlayCheckInterval(), 2);
  // One less than the initial 80.
  EXPECT_EQ(device.PlayBufDelayForTesting(), 79);
  EXPECT_FALSE(peer.StartupPhase());
  trace.Flush();
  // The match stops before the remaining time, so the test does not depend on its exact value.
  EXPECT_TRUE(trace.Contains("Need to check playout buffer more often (dT=2, remTimeMS="));
  EXPECT_TRUE(HasLine(trace, kDebug, kUtility0, "Playout threshold is decreased: playBufDelay=79"));
  // The flag was raised by hand, so it is lowered by hand before the device is stopped.
  peer.SetPlaying(false);
  EXPECT_EQ(device.StopPlayout(), 0);
}

TEST_F(WaveDeviceTest, TimerSupervisionRestartsTwiceAndThenLeavesTheTimerAlone) {
  TraceCapture trace;
  AudioDeviceWindowsWave& device = Device();
  WaveDeviceTestPeer peer(device);
  // Starts just before the wrap of the 32-bit clock, so that the ticks cross it.
  DWORD now = 0xFFFFFFF0u;
  // Gives the first tick a starting point, so that it too measures 8 ms.
  peer.SetLastTimerCheck(now);
  const auto tick = [&](DWORD step) {
    now += step;
    peer.SuperviseTimer(now);
  };
  for (int i = 0; i < 5; ++i) {
    tick(8);
  }
  EXPECT_EQ(peer.TimerRestarts(), 0);
  tick(8);  // the sixth late tick in a row
  EXPECT_EQ(peer.TimerRestarts(), 1);
  // The restart sets the late count to -20 and not to 0, which gives the restarted timer some
  // grace.
  EXPECT_EQ(peer.LateTicks(), -20);
  // Counting from -20, 26 late ticks lead to 6, the count that triggered the first restart, so the
  // second comes on the last of them.
  for (int i = 0; i < 26; ++i) {
    tick(8);
  }
  EXPECT_EQ(peer.TimerRestarts(), 2);
  for (int i = 0; i < 100; ++i) {
    tick(8);
  }
  EXPECT_EQ(peer.TimerRestarts(), 2) << "left alone after two restarts";
  // One punctual tick clears both the late count and the restart count, after which supervision
  // could restart the timer again.
  tick(2);
  EXPECT_EQ(peer.TimerRestarts(), 0);
  EXPECT_EQ(peer.LateTicks(), 0);
  // The restarts may have left the timer running, and TearDown expects no live multimedia timer.
  peer.StopTimer();
  trace.Flush();
  // Two restarts in 132 late ticks, even though the count was past its limit for most of the last
  // hundred.
  EXPECT_EQ(CountLines(trace, kWarning, kUtility0, " timer issue detected => timer is restarted"),
            2);
}

TEST_F(WaveDeviceTest, RecordingRateCheckAcrossTheClockWrap) {
  TraceCapture trace;
  AudioDeviceWindowsWave& device = Device();
  WaveDeviceTestPeer peer(device);
  // 4096 ms before the wrap, so start + 4000 is still ahead of it and start + 8001 is past it.
  const DWORD start = 0xFFFFF000u;
  peer.SetPrevRecByteCheckTime(start);
  peer.MonitorRecording(start + 4000);  // 4 s without data: nothing yet
  EXPECT_FALSE(device.RecordingError());
  peer.MonitorRecording(start + 8001);  // past the wrap
  EXPECT_TRUE(device.RecordingError());
  // 8001 ms after the previous check, whose time became the new reference. The error from that
  // check has not been cleared, hence the second message and the note about a pending error.
  peer.MonitorRecording(start + 16002);
  // 5 s of audio that took 5.8 s.
  peer.SetRecByteCount(240001 * 2);
  // Measured from the check at start + 16002, so 5800 ms have passed for 5 s of audio. That is too
  // slow but not silent: a warning and not an error.
  peer.MonitorRecording(start + 16002 + 5800);
  EXPECT_TRUE(device.RecordingWarning());
  trace.Flush();
  EXPECT_EQ(CountLines(trace, kError, kUtility0,
                       "kRecordingError message posted: time-_prevRecByteCheckTime=8001"),
            2);
  EXPECT_TRUE(HasLine(trace, kWarning, kUtility0, "pending recording error exists"));
  EXPECT_TRUE(HasLine(trace, kWarning, kUtility0,
                      "kRecordingWarning message posted: time-_prevRecByteCheckTime=5800"));
}

TEST_F(WaveDeviceTest, PartlyFilledHeaderIsUsedUndeliveredOnTheFifthPoll) {
  TraceCapture trace;
  AudioDeviceWindowsWave& device = Device();
  ASSERT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitRecording(), 0);
  // StartRecording is not called in this test, so the audio buffer is made ready directly.
  ASSERT_EQ(Buffer().InitRecording(), 0);
  WaveDeviceTestPeer peer(device);
  peer.FillRecordingHeader(0, 500);  // of 960
  // The first four polls return 0 and leave the header in place, which gives the driver time to
  // fill the rest.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(peer.RecStep(), 0);
  }
  // The fifth poll gives up waiting: it returns the 500 bytes and moves on to the next header, so
  // that a short one cannot hold up the ring for good.
  EXPECT_EQ(peer.RecStep(), 500);
  EXPECT_EQ(peer.RecBlockIndex(), 1);
  EXPECT_TRUE(Transport().Blocks().empty()) << "a partial block reaches no host";
  trace.Flush();
  EXPECT_EQ(CountLines(trace, kDebug, kUtility0, "nBytesRecorded=500 => don't use"), 1);
  EXPECT_EQ(device.StopRecording(), 0);
}

TEST_F(WaveDeviceTest, MoreThanTenReadyBlocksAreAllDrainedInOneTick) {
  TraceCapture trace;
  AudioDeviceWindowsWave& device = Device();
  ASSERT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitRecording(), 0);
  ASSERT_EQ(Buffer().InitRecording(), 0);
  WaveDeviceTestPeer peer(device);
  // Twelve full blocks of 960 bytes; the thirteenth header stays empty and marks the end of the
  // ready data.
  for (uint32_t i = 0; i < 12; ++i) {
    peer.FillRecordingHeader(i, 960);
  }
  // Raised by hand in place of StartRecording, so no audio thread competes for the headers.
  peer.SetRecording(true);
  // Unlike RecStep, the peer's Drain does not take the device lock around the call.
  peer.Drain(platform::timeGetTime());
  EXPECT_EQ(peer.RecBlockIndex(), 12);
  EXPECT_EQ(Transport().Blocks().size(), 12u);
  trace.Flush();
  // Passing ten blocks in one tick brings a single message, but the draining goes on and all
  // twelve are delivered.
  EXPECT_EQ(CountLines(trace, kDebugInfo, kAudioDevice0,
                       "failed to compensate for reduced MM-timer resolution"),
            1);
  EXPECT_EQ(device.StopRecording(), 0);
}

TEST_F(WaveDeviceTest, WaveOutVolumeRoundTripAndDevicesWithoutVolume) {
  TraceCapture trace;
  AudioDeviceWindowsWave& device = Device();
  // No playout device has been selected, so the call falls back to the default one. The two values
  // differ, so that swapped channels would be noticed.
  EXPECT_EQ(device.SetWaveOutVolume(0x1234, 0x5678), 0);
  uint16_t left = 0;
  uint16_t right = 0;
  EXPECT_EQ(device.WaveOutVolume(left, right), 0);
  EXPECT_EQ(left, 0x1234);
  EXPECT_EQ(right, 0x5678);
  EXPECT_EQ(device.SetWaveOutVolume(0xFFFF, 0xFFFF), 0);
  // Without the device capabilities there is no telling whether volume is supported, so the call
  // is refused as if it were not.
  platform::testing::FailWaveCall("waveOutGetDevCapsW", MMSYSERR_NOTSUPPORTED);
  EXPECT_EQ(device.SetWaveOutVolume(1, 1), -1);
  trace.Flush();
  EXPECT_TRUE(HasDeviceLine(trace, kWarning, "no open playout device exists => using default"));
  EXPECT_TRUE(
      HasDeviceLine(trace, kError, "device does not support volume control using the Wave API"));
}

TEST_F(WaveDeviceTest, LoopbackOperationsSucceedAndDoNothing) {
  AudioDeviceWindowsWave& device = Device();
  // Starts with a different value, so that the check below proves that GetAudioLayer wrote it.
  AudioLayer layer = kPlatformDefaultAudio;
  EXPECT_EQ(device.GetAudioLayer(layer), 0);
  EXPECT_EQ(layer, kWindowsWaveAudio);
  EXPECT_EQ(device.LoopbackDeviceCount(), 0);
  EXPECT_EQ(device.SetLoopbackDevice(0), 0);
  // Succeeds although the device count is 0. The loopback side then counts as initialised and
  // started without a start call, and no handle is opened for it.
  EXPECT_EQ(device.InitLoopback(), 0);
  EXPECT_TRUE(device.LoopbackIsInitialized());
  EXPECT_TRUE(device.LoopbackIsStarted());
  EXPECT_EQ(platform::testing::LiveWaveHandles(), 0);
}

}  // namespace
}  // namespace test
}  // namespace sonavel
