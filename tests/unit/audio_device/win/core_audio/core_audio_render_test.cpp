// The render stream: format search, start and stop, a round trip through a loopback capture of
// the same endpoint, and the end of a thread that gets no buffer events.
#include <algorithm>

#include "unit/audio_device/win/core_audio/core_audio_test_support.h"

namespace sonavel {
namespace test {
namespace {

using CoreAudioRenderTest = CoreAudioTest;

// The endpoint accepts only 44.1 kHz mono, so the search must refuse 48 kHz stereo, 48 kHz mono
// and 44.1 kHz stereo before it settles. Each trace lookup scans the whole capture, so the lines
// have to be present, but their order is not checked.
TEST_F(CoreAudioRenderTest, FormatSearchOnAMonoCdRateEndpoint) {
  sim::EndpointConfig out = RenderEndpoint("cd", "CD mono", {{44100, 1}});
  out.mixFormat = {44100, 1, sim::MixSampleType::kFloat32};
  // Device() builds and initialises the device on its first call, so the endpoints are swapped
  // before that; index 0 then means this endpoint.
  UseEndpoints({out});
  TraceCapture trace;
  ASSERT_EQ(Device().SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(Device().InitPlayout(), 0);
  // A 10 ms block at 44.1 kHz is 44100 / 100 = 441 frames, and one 16-bit channel makes 2 bytes a
  // frame. Three such blocks give 1323 frames, or 2646 bytes.
  for (const char* line : {"Audio Engine's current rendering mix format:",
                           "nChannels=2, nSamplesPerSec=48000 is not supported",
                           "nChannels=1, nSamplesPerSec=48000 is not supported",
                           "nChannels=2, nSamplesPerSec=44100 is not supported",
                           "Sonavel selected this rendering format:", "_playAudioFrameSize: 2",
                           "_playBlockSize     : 441", "_playChannels      : 1",
                           // 30 ms of 44.1 kHz: the buffer asked for at this rate.
                           "IAudioClient::GetBufferSize() => 1323 (<=> 2646 bytes)",
                           "render side is now initialized"}) {
    EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, line)) << line;
  }
  EXPECT_TRUE(Device().SpeakerIsInitialized());
  // The chosen format must also reach the device buffer. Buffer() dereferences a pointer that
  // Device() fills in, so it may only be used after a Device() call.
  EXPECT_EQ(Buffer().PlayoutSampleRate(), 44100);
  EXPECT_EQ(Buffer().PlayoutChannels(), 1);
}

// The channel setting decides what is tried first and does not restrict the result: 48 kHz mono is
// refused here and the stream still opens with two channels.
TEST_F(CoreAudioRenderTest, MonoPreferenceTriesOneChannelFirst) {
  TraceCapture trace;
  ASSERT_EQ(Device().SetStereoPlayout(false), 0);
  bool stereo = true;
  EXPECT_EQ(Device().StereoPlayout(stereo), 0);
  EXPECT_FALSE(stereo);
  // The headphones play stereo only.
  ASSERT_EQ(Device().SetPlayoutDevice(uint16_t{1}), 0);
  ASSERT_EQ(Device().InitPlayout(), 0);
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo, "nChannels=1, nSamplesPerSec=48000 is not supported"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "_playChannels      : 2"));
}

// Walks the playout states in order: not initialised, initialised, released again by a stop,
// running, stopped. Stopping is harmless in each of them, while starting needs an initialised
// stream.
TEST_F(CoreAudioRenderTest, StartAndStopRules) {
  TraceCapture trace;
  EXPECT_EQ(Device().StartPlayout(), -1);
  EXPECT_EQ(Device().StopPlayout(), 0);
  ASSERT_EQ(Device().SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(Device().InitPlayout(), 0);
  // No render thread exists yet, so this stop only has the stream to release. It also clears the
  // initialised state, which is why InitPlayout is called again below.
  EXPECT_EQ(Device().StopPlayout(), 0);
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo, "no rendering stream is active => close down WASAPI only"));
  EXPECT_FALSE(Device().PlayoutIsInitialized());
  EXPECT_EQ(sim::Engine().OpenStreams(), 0);

  ASSERT_EQ(Device().InitPlayout(), 0);
  ASSERT_EQ(Device().StartPlayout(), 0);
  // Counted after the first start, so a second start that created another thread would change the
  // number.
  const int threadsRunning = platform::testing::RunningThreads();
  EXPECT_EQ(Device().StartPlayout(), 0);
  EXPECT_TRUE(Device().IsPlaying());
  EXPECT_EQ(platform::testing::RunningThreads(), threadsRunning);
  EXPECT_EQ(Device().InitPlayout(), -1);
  EXPECT_EQ(Device().StopPlayout(), 0);
  // StopPlayout has already returned, so the thread's own closing line must be in the trace by now
  // without any waiting.
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "sonavel_core_audio_render_thread is now closed"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "_Rendering thread is now terminated properly"));
  EXPECT_FALSE(Device().IsPlaying());
  EXPECT_FALSE(Device().PlayoutError());
  // Starts at 1 so that the 0 read back shows the call wrote it.
  uint16_t delay = 1;
  EXPECT_EQ(Device().PlayoutDelay(delay), 0);
  EXPECT_EQ(delay, 0);
}

TEST_F(CoreAudioRenderTest, WhatIsRenderedComesBackThroughLoopbackOfTheSameEndpoint) {
  TraceCapture trace;
  AudioDeviceWindowsCore& device = Device();
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitPlayout(), 0);
  ASSERT_EQ(device.SetLoopbackDevice(0), 0);
  ASSERT_EQ(device.InitLoopback(), 0);
  // Loopback runs before playout starts, so that the first rendered samples are captured too. The
  // comparison below needs the first non-zero sample to be 1.
  ASSERT_EQ(device.StartLoopback(), 0);
  ASSERT_EQ(device.StartPlayout(), 0);
  ASSERT_TRUE(Transport().WaitForBlocks(30));
  EXPECT_EQ(device.StopPlayout(), 0);
  EXPECT_EQ(device.StopLoopback(), 0);

  // The stream starts with the silence it was primed with, flagged silent, then plays the
  // transport's counting signal. A late render thread only delays it (the engine mixes
  // silence meanwhile), so the signal is checked with the silence taken out.
  EXPECT_TRUE(HasDeviceLine(trace, kWarning, "AUDCLNT_BUFFERFLAGS_SILENT"));
  std::vector<int16_t> signal = Transport().Recorded();
  // No signal sample is lost here, as the values run from 1 to 30000. A sample dropped or repeated
  // on the way would still shift the sequence and fail the comparison.
  signal.erase(std::remove(signal.begin(), signal.end(), int16_t{0}), signal.end());
  // 960 samples are 10 ms of 48 kHz stereo. Of the 30 blocks waited for, up to about ten may thus
  // be silence.
  ASSERT_GT(signal.size(), 20u * 960);
  for (size_t i = 0; i < signal.size(); ++i) {
    // Sample 29999 is 30000 and sample 30000 is 1 again. The assertion ends the test at the first
    // mismatch, since one slip would make the samples after it fail as well.
    ASSERT_EQ(signal[i], static_cast<int16_t>(i % 30000 + 1)) << i;
  }
}

TEST_F(CoreAudioRenderTest, NoBufferEventForHalfASecondEndsPlayoutWithAnError) {
  TraceCapture trace;
  ASSERT_EQ(Device().SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(Device().InitPlayout(), 0);
  ASSERT_EQ(Device().StartPlayout(), 0);
  // Stalled only after a successful start, so the running render thread is the one that misses its
  // events.
  ASSERT_TRUE(sim::Engine().StallPackets(sim::kSpeakersId, true));
  EXPECT_TRUE(Eventually([&] { return Device().PlayoutError(); }));
  EXPECT_TRUE(HasDeviceLine(trace, kWarning, "render event timed out after 0.5 seconds"));
  // This line is traced under a different module field from the device's own lines, so the default
  // of HasDeviceLine would not find it.
  EXPECT_TRUE(HasDeviceLine(trace, kError,
                            "kPlayoutError message posted: rendering thread has ended pre-maturely",
                            kUtility0));
  // The thread's end raises the error but leaves the device in the playing state; StopPlayout is
  // still needed to leave it.
  EXPECT_TRUE(Device().IsPlaying());
  EXPECT_EQ(Device().StopPlayout(), 0);
  EXPECT_FALSE(Device().IsPlaying());
}

// The faults hit successively later steps of opening the stream, so each round leaves more to
// undo. No stream may stay open after any of them.
TEST_F(CoreAudioRenderTest, AFailedInitialisationReleasesTheClients) {
  ASSERT_EQ(Device().SetPlayoutDevice(uint16_t{0}), 0);
  for (const char* operation : {"IAudioClient::Initialize", "IAudioClient::SetEventHandle",
                                "IAudioClient::GetService(IAudioRenderClient)"}) {
    SCOPED_TRACE(operation);
    // A new capture for each round, so that an error line from an earlier fault cannot satisfy
    // this round's check.
    TraceCapture trace;
    sim::Engine().InjectFault(operation, E_FAIL);
    EXPECT_EQ(Device().InitPlayout(), -1);
    EXPECT_TRUE(HasDeviceLine(trace, kError, "Core Audio method failed (hr=0x80004005)"));
    EXPECT_EQ(sim::Engine().OpenStreams(), 0);
  }
  sim::Engine().ClearFaults();
  // Succeeds on the same device without selecting the endpoint again, so the failed attempts left
  // nothing that blocks a later one.
  EXPECT_EQ(Device().InitPlayout(), 0);
}

}  // namespace
}  // namespace test
}  // namespace sonavel
