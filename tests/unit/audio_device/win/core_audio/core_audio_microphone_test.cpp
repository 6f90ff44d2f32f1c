// The microphone stream: endpoint and format choice, the event-driven capture thread and the
// volume threads that run with it.
#include "unit/audio_device/win/core_audio/core_audio_test_support.h"

namespace sonavel {
namespace test {
namespace {

// Runs the microphone stream from selection to stop and checks what the transport receives, which
// threads live and how failures are reported. A start launches the capture thread, which waits for
// an event per packet, along with a getter and a setter thread that carry the volume level between
// endpoint and transport. Index and format have to be settled by the initialisation before a start
// is accepted. Checks on work done by the threads poll or wait for blocks, because that work
// happens some time after the call returns.
class CoreAudioMicrophoneTest : public CoreAudioTest {
 protected:
  void InitOn(uint16_t index) {
    ASSERT_EQ(Device().SetRecordingDevice(index), 0);
    ASSERT_EQ(Device().InitRecording(), 0);
  }
};

TEST_F(CoreAudioMicrophoneTest, PicksTheOnlyFormatOfAMonoEndpoint) {
  sim::EndpointConfig mic = CaptureEndpoint("mono", "Mono mic", {{44100, 1}});
  mic.mixFormat = {44100, 1, sim::MixSampleType::kFloat32};
  // Index 0 still means the microphone although an output is listed first, because recording
  // indices count capture endpoints alone.
  UseEndpoints({RenderEndpoint("out", "Out"), mic});
  TraceCapture trace;
  InitOn(0);
  // The order is stereo before mono at each rate, so 44100 Hz mono is the fourth candidate tried.
  // One channel of 2 bytes makes a 2-byte frame, and 44100 / 100 makes a 441-frame block.
  for (const char* line :
       {"nChannels=2, nSamplesPerSec=48000 is not supported",
        "nChannels=1, nSamplesPerSec=48000 is not supported",
        "nChannels=2, nSamplesPerSec=44100 is not supported", "_recAudioFrameSize: 2",
        "_recBlockSize     : 441", "_recChannels      : 1"}) {
    EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, line)) << line;
  }
  EXPECT_TRUE(Device().MicrophoneIsInitialized());
  EXPECT_EQ(Buffer().RecordingChannels(), 1);
  // Initialised once: the second call touches nothing.
  const int streams = sim::Engine().OpenStreams();
  EXPECT_EQ(Device().InitRecording(), 0);
  EXPECT_EQ(sim::Engine().OpenStreams(), streams);
}

TEST_F(CoreAudioMicrophoneTest, RecordsThePlayerWithKeyStateAndStopsAllThreeThreads) {
  TraceCapture trace;
  InitOn(0);
  ASSERT_NE(sim::Engine().Play(sim::kMicrophoneId, sim::Tone(1000)), sim::kNoPlayer);
  // Counted after the initialisation, so that the difference is what the start adds.
  const int threadsBefore = LibraryThreads();
  ASSERT_EQ(Device().StartRecording(), 0);
  EXPECT_TRUE(Device().IsRecording());
  // The capture thread and the two volume threads.
  EXPECT_EQ(LibraryThreads(), threadsBefore + 3);
  // Blocks must exist before the key is pressed; the check that the first block has no key state
  // depends on this order.
  ASSERT_TRUE(Transport().WaitForBlocks(5));
#ifndef _WIN32  // a key press is simulated on the stand-in platform; the system reads the keyboard
  platform::testing::PressKey(0x41);
  // The press shows up in some later block, not necessarily the next one, so all blocks are
  // searched until one carries it.
  ASSERT_TRUE(Eventually([&] {
    for (const RecordingTransport::Block& block : Transport().Blocks()) {
      if (block.keyPressed) {
        return true;
      }
    }
    return false;
  }));
  const std::vector<RecordingTransport::Block> blocks = Transport().Blocks();
  EXPECT_FALSE(blocks.front().keyPressed);
  EXPECT_EQ(blocks.front().samples, 480u);
#else
  EXPECT_EQ(Transport().Blocks().front().samples, 480u);
#endif

  EXPECT_EQ(Device().StopRecording(), 0);
  for (const char* line :
       {"sonavel_core_audio_capture_thread is now closed", "  volume getter thread is now closed",
        "  volume setter thread is now closed"}) {
    EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, line)) << line;
  }
  // Back to the earlier count: the stop waits for all three threads, not just the capture thread.
  EXPECT_EQ(LibraryThreads(), threadsBefore);
  EXPECT_FALSE(Device().RecordingError());
#ifndef _WIN32  // the system keeps no count of the threads that initialised COM
  EXPECT_EQ(platform::testing::ComInitializedThreads(), 1);  // the device's own thread
#endif
}

TEST_F(CoreAudioMicrophoneTest, AutomaticGainControlFollowsAndAppliesTheLevel) {
  TraceCapture trace;
  InitOn(0);
  // The level before the gain control acts, 51 / 255 = 0.2 of full scale, is what the getter
  // should report.
  ASSERT_EQ(Device().SetMicrophoneVolume(51), 0);
  ASSERT_EQ(Device().SetAGC(true), 0);
  // Set before the start, so the request is already there when the setter thread first runs.
  Transport().SetNewMicLevel(204);
  ASSERT_NE(sim::Engine().Play(sim::kMicrophoneId, sim::Tone(1000)), sim::kNoPlayer);
  ASSERT_EQ(Device().StartRecording(), 0);
  // The getter hands the endpoint's level to the transport...
  EXPECT_TRUE(Eventually([&] { return Transport().LastMicLevel() == 51; }));
  // ...and the setter applies the level the transport asks for.
  EXPECT_TRUE(Eventually([] {
    // The requested 204 on a scale of 255 is 204 / 255 = 0.8. The bounds allow for rounding
    // between the integer and the float scale.
    float level = 0.0f;
    bool mute = false;
    return sim::Engine().EndpointVolume(sim::kMicrophoneId, &level, &mute) && level > 0.79f &&
           level < 0.81f;
  }));
  EXPECT_TRUE(trace.Contains("AGC change of volume: new=204"));
  EXPECT_EQ(Device().StopRecording(), 0);
}

TEST_F(CoreAudioMicrophoneTest, NoPacketForHalfASecondEndsTheThreadWithAnError) {
  TraceCapture trace;
  InitOn(0);
  ASSERT_EQ(Device().StartRecording(), 0);
  // Stalled after the start, so the stream opens normally and then its event stops coming.
  ASSERT_TRUE(sim::Engine().StallPackets(sim::kMicrophoneId, true));
  // The timeout ends the thread instead of being retried, which is why one stall is enough to set
  // the error.
  EXPECT_TRUE(Eventually([&] { return Device().RecordingError(); }));
  EXPECT_TRUE(HasDeviceLine(trace, kWarning, "capture event timed out after 0.5 seconds"));
  EXPECT_TRUE(HasDeviceLine(
      trace, kError, "kRecordingError message posted: capturing thread has ended pre-maturely",
      kUtility0));
  // The thread has already ended by itself, but the stop still has to succeed and reset the
  // recording state.
  EXPECT_EQ(Device().StopRecording(), 0);
  EXPECT_FALSE(Device().IsRecording());
}

TEST_F(CoreAudioMicrophoneTest, StopBeforeStartOnlyReleasesTheClients) {
  InitOn(0);
  EXPECT_EQ(Device().StopRecording(), 0);
  // Unlike the loopback stream, which survives a stop before its first start, the microphone
  // stream is released and the next start is refused.
  EXPECT_FALSE(Device().RecordingIsInitialized());
  EXPECT_EQ(sim::Engine().OpenStreams(), 0);
  EXPECT_EQ(Device().StartRecording(), -1);
}

TEST_F(CoreAudioMicrophoneTest, AnInvalidSelectionCannotBeInitialised) {
  TraceCapture trace;
  EXPECT_EQ(Device().InitMicrophone(), -1);  // nothing selected
  EXPECT_EQ(Device().InitRecording(), -1);
  UseEndpoints({CaptureEndpoint("a", "A"), CaptureEndpoint("b", "B")});
  ASSERT_EQ(Device().SetRecordingDevice(uint16_t{1}), 0);
  // Index 1 was valid when it was selected. With "b" gone a single endpoint is left, so the stored
  // index must be checked again at initialisation.
  ASSERT_TRUE(sim::Engine().RemoveEndpoint("b"));
  EXPECT_EQ(Device().InitMicrophone(), -1);
  EXPECT_TRUE(
      HasDeviceLine(trace, kError, "current device selection is invalid => unable to initialize"));
}

TEST_F(CoreAudioMicrophoneTest, AvailabilityLeavesAnInitialisedStreamAlone) {
  ASSERT_EQ(Device().SetRecordingDevice(uint16_t{0}), 0);
  bool available = false;
  EXPECT_EQ(Device().RecordingIsAvailable(available), 0);
  EXPECT_TRUE(available);
  // Asking about availability must not leave a stream open behind it.
  EXPECT_FALSE(Device().RecordingIsInitialized());
  ASSERT_EQ(Device().InitRecording(), 0);
  EXPECT_EQ(Device().RecordingIsAvailable(available), 0);
  EXPECT_TRUE(available);
  // Nor may the question close a stream that was open before it was asked.
  EXPECT_TRUE(Device().RecordingIsInitialized());
}

}  // namespace
}  // namespace test
}  // namespace sonavel
