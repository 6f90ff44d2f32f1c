// The loopback stream: selection, format negotiation, failures of every platform call of the
// initialisation, and the capture thread on the simulated engine.
#include <algorithm>
#include <cstdio>

#include "unit/audio_device/win/core_audio/core_audio_test_support.h"
#include "unit/audio_device/win/core_audio/scripted_capture_backend.h"

namespace sonavel {
namespace test {
namespace {

// Drives the loopback stream through selection, initialisation, start and stop, and checks return
// values, trace lines and the blocks that reach the recording transport. Packets come either from
// the simulated engine, where a player on a render endpoint is the source, or from a scripted
// backend with fixed packets. Tests that need other endpoints or another backend install them
// before the stream is initialised. A selection must precede initialisation and initialisation
// must precede the start; stopping a started stream also releases it, so another start needs
// another initialisation.
class CoreAudioLoopbackTest : public CoreAudioTest {
 protected:
  // A counting stereo signal, never zero.
  static std::vector<int16_t> Ramp(size_t frames) {
    // Two interleaved samples per frame, so 24000 frames give 48000 samples.
    std::vector<int16_t> samples(frames * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
      // The values run from 1 to 20000 and wrap: index 19999 gives 20000 and index 20000 gives 1
      // again. They stay within int16_t, and a zero in a recording cannot have come from this
      // signal.
      samples[i] = static_cast<int16_t>(i % 20000 + 1);
    }
    return samples;
  }

  // True when `played` appears in `recorded` from its first sample on, as far as recorded goes
  // (at least `minimumFrames` frames).
  static ::testing::AssertionResult ContainsContiguously(const std::vector<int16_t>& recorded,
                                                         const std::vector<int16_t>& played,
                                                         size_t minimumFrames) {
    // The first four samples (1, 2, 3, 4 for a ramp) mark the start, so anything recorded before
    // the signal is skipped. `played` must hold at least four samples, because the range end is
    // formed without a check.
    const auto start =
        std::search(recorded.begin(), recorded.end(), played.begin(), played.begin() + 4);
    if (start == recorded.end()) {
      return ::testing::AssertionFailure() << "the signal's start was not captured";
    }
    const size_t available = static_cast<size_t>(recorded.end() - start);
    // The capture may stop before the signal ends or run on after it, so the comparison covers the
    // shorter of the two.
    const size_t compared = std::min(available, played.size());
    // The minimum is in frames while the vectors count samples, hence the factor of two: 40 blocks
    // of 480 frames need 38400 samples.
    if (compared < minimumFrames * 2) {
      return ::testing::AssertionFailure() << "only " << compared / 2 << " frames captured";
    }
    for (size_t i = 0; i < compared; ++i) {
      if (start[static_cast<ptrdiff_t>(i)] != played[i]) {
        return ::testing::AssertionFailure() << "sample " << i << " differs";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // A failed ASSERT returns from this helper and not from the calling test, which continues with
  // its next statement.
  void InitOn(uint16_t index) {
    ASSERT_EQ(Device().SetLoopbackDevice(index), 0);
    ASSERT_EQ(Device().InitLoopback(), 0);
  }
};

TEST_F(CoreAudioLoopbackTest, SelectionCountsTheActiveRenderEndpoints) {
  TraceCapture trace;
  AudioDeviceWindowsCore& device = Device();
  // The default setup has two render endpoints, so 2 is the first index past the end.
  EXPECT_EQ(device.SetLoopbackDevice(2), -1);
  EXPECT_TRUE(HasDeviceLine(trace, kError, "device index is out of range [0,1]"));
  ASSERT_EQ(device.SetLoopbackDevice(1), 0);
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo,
                            std::string("friendly name: \"") + sim::kHeadphonesName + "\""));
  EXPECT_EQ(device.InitLoopback(), 0);
  // Repeating the initialisation is a success, not an error.
  EXPECT_EQ(device.InitLoopback(), 0);
  EXPECT_TRUE(device.LoopbackIsInitialized());
  // The initialised stream keeps its endpoint.
  EXPECT_EQ(device.SetLoopbackDevice(0), -1);
}

TEST_F(CoreAudioLoopbackTest, WithoutRenderEndpointsEveryIndexFailsAtTheLookup) {
  // The one endpoint here is a capture endpoint, which the loopback list must not count.
  UseEndpoints({CaptureEndpoint("mic", "Mic")});
  TraceCapture trace;
  EXPECT_EQ(Device().LoopbackDeviceCount(), 0);
  EXPECT_EQ(Device().SetLoopbackDevice(0), -1);
  // With an empty list the failure comes from a platform call, not from the range check that the
  // test above sees.
  EXPECT_TRUE(trace.Contains("Core Audio method failed"));
  // The refused selection leaves nothing to initialise.
  EXPECT_EQ(Device().InitLoopback(), -1);
}

TEST_F(CoreAudioLoopbackTest, NegotiatesFortyEightKilohertzStereo) {
  TraceCapture trace;
  InitOn(0);
  // A frame is 2 channels of 2 bytes, hence 4. A block is 10 ms, hence 48000 / 100 = 480 frames.
  for (const char* line :
       {"Sonavel selected this capturing format:", "_recAudioFrameSize: 4",
        "_recBlockSize     : 480", "_recChannels      : 2", "capture side is now initialized"}) {
    EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, line)) << line;
  }
  EXPECT_TRUE(trace.Contains("Audio Engine's current capturing mix format:"));
  // The audio buffer has to be told the negotiated format as well, since it passes the samples on.
  EXPECT_EQ(Buffer().RecordingSampleRate(), 48000);
  EXPECT_EQ(Buffer().RecordingChannels(), 2);
  uint32_t rate = 0;
  EXPECT_EQ(Device().LoopbackSampleRate(rate), 0);
  EXPECT_EQ(rate, 48000u);
}

TEST_F(CoreAudioLoopbackTest, FallsBackToTheFirstRateTheEndpointAccepts) {
  // The endpoint accepts 44100 Hz stereo and nothing else, so both candidates at 48000 Hz must be
  // refused first.
  sim::EndpointConfig endpoint = RenderEndpoint("cd", "CD rate", {{44100, 2}});
  endpoint.mixFormat.sampleRate = 44100;
  UseEndpoints({endpoint});
  TraceCapture trace;
  InitOn(0);
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo, "nChannels=2, nSamplesPerSec=48000 is not supported"));
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo, "nChannels=1, nSamplesPerSec=48000 is not supported"));
  // Blocks remain 10 ms long at the fallback rate: 44100 / 100 = 441 frames.
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "_recBlockSize     : 441"));
  EXPECT_EQ(Buffer().RecordingSampleRate(), 44100);
}

TEST_F(CoreAudioLoopbackTest, NoAcceptedFormatEndsInARefusedInitialize) {
  sim::EndpointConfig endpoint = RenderEndpoint("odd", "Odd rate", {{22050, 2}});
  endpoint.mixFormat.sampleRate = 22050;
  UseEndpoints({endpoint});
  TraceCapture trace;
  // InitOn is no use here, because it asserts that the initialisation succeeds.
  ASSERT_EQ(Device().SetLoopbackDevice(0), 0);
  EXPECT_EQ(Device().InitLoopback(), -1);
  // Twelve lines name a candidate's rate. Adding or removing a candidate format changes this
  // count.
  EXPECT_EQ(trace.Count(", nSamplesPerSec="), 12);
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo, "nChannels=1, nSamplesPerSec=8000 is not supported"));
  EXPECT_TRUE(HasDeviceLine(trace, kError, "IAudioClient::Initialize() failed:"));
  // Either text is accepted, since the engine may or may not suggest a closest format.
  EXPECT_TRUE(trace.Contains("closest mix format: #channels=") ||
              trace.Contains("no format suggested"));
  EXPECT_FALSE(Device().LoopbackIsInitialized());
  EXPECT_EQ(sim::Engine().OpenStreams(), 0);
}

TEST_F(CoreAudioLoopbackTest, AFailedPlatformCallLeavesNothingBehind) {
  const char* const operations[] = {
      "IMMDevice::Activate(IAudioClient)",
      "IAudioClient::GetMixFormat",
      "IAudioClient::Initialize",
      "IAudioClient::GetBufferSize",
      "IAudioClient::GetService(IAudioCaptureClient)",
  };
  // One selection serves the whole loop: a failed initialisation does not undo it, which the
  // successful attempt at the end relies on.
  ASSERT_EQ(Device().SetLoopbackDevice(0), 0);
  for (const char* operation : operations) {
    SCOPED_TRACE(operation);
    TraceCapture trace;
    sim::Engine().InjectFault(operation, AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(Device().InitLoopback(), -1);
    // 0x88890004 is the value of AUDCLNT_E_DEVICE_INVALIDATED, so the trace carries the injected
    // code unchanged.
    EXPECT_TRUE(HasDeviceLine(trace, kError, "Core Audio method failed (hr=0x88890004)"));
    EXPECT_FALSE(Device().LoopbackIsInitialized());
    EXPECT_EQ(sim::Engine().OpenStreams(), 0);
    // GetMixFormat hands its caller a CoTaskMemAlloc block to free. The steps that fail after it
    // must release that block too, on their way out.
    EXPECT_EQ(platform::testing::LiveCoTaskAllocations(), 0);
  }
  sim::Engine().ClearFaults();
  // A later attempt starts clean.
  EXPECT_EQ(Device().InitLoopback(), 0);
}

TEST_F(CoreAudioLoopbackTest, AFailedListLookupRefusesTheSelection) {
  // Creating the device already lists the endpoints, so it is created before the fault is
  // injected; otherwise the constructor's own lookup could meet the fault.
  AudioDeviceWindowsCore& device = Device();
  for (const char* operation :
       {"IMMDeviceEnumerator::EnumAudioEndpoints", "IMMDeviceCollection::Item"}) {
    // One fault stops the listing itself, the other the fetching of an entry from the list.
    SCOPED_TRACE(operation);
    TraceCapture trace;
    sim::Engine().InjectFault(operation, E_OUTOFMEMORY);
    EXPECT_EQ(device.SetLoopbackDevice(0), -1);
    // 0x8007000e is the value of E_OUTOFMEMORY.
    EXPECT_TRUE(HasDeviceLine(trace, kError, "Core Audio method failed (hr=0x8007000e)"));
    EXPECT_EQ(device.InitLoopback(), -1);
  }
}

TEST_F(CoreAudioLoopbackTest, CapturesWhatThePlayerPlaysBitExactly) {
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  EXPECT_TRUE(Device().LoopbackIsStarted());
  // Half a second of signal is 24000 frames, or 50 blocks. Waiting for 40 leaves a margin before
  // the player runs dry.
  const std::vector<int16_t> played = Ramp(48000 / 2);
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::PcmVector(played, 48000, 2)), sim::kNoPlayer);
  ASSERT_TRUE(Transport().WaitForBlocks(40));
  for (const RecordingTransport::Block& block : Transport().Blocks()) {
    EXPECT_EQ(block.samples, 480u);
    EXPECT_EQ(block.bytesPerFrame, 4);
    EXPECT_EQ(block.channels, 2);
    EXPECT_EQ(block.rate, 48000u);
    // The test presses no key, yet loopback blocks arrive with the flag set; the microphone's
    // first block has it clear.
    EXPECT_TRUE(block.keyPressed);
  }
  // Forty full blocks of signal can be demanded because an idle endpoint delivers no blocks, so no
  // leading silence uses up part of the forty.
  EXPECT_TRUE(ContainsContiguously(Transport().Recorded(), played, 40 * 480));
  EXPECT_EQ(Device().StopLoopback(), 0);
  EXPECT_FALSE(Device().LoopbackIsStarted());
  // Stopping a started stream also releases it, so InitLoopback must run again before another
  // start.
  EXPECT_FALSE(Device().LoopbackIsInitialized());
  EXPECT_FALSE(Device().RecordingError());
  EXPECT_EQ(Device().DroppedCaptureFrames(), 0u);
}

TEST_F(CoreAudioLoopbackTest, PacketsShorterThanABlockAreStagedUntilABlockIsComplete) {
  sim::EndpointConfig endpoint = RenderEndpoint("short", "Short packets");
  // A 441-frame packet is shorter than a 480-frame block. Two packets give 882 frames, which make
  // one block and leave 402; the next packet raises that to 843, which makes another block and
  // leaves 363. A remainder that was lost or repeated would show up in the sample comparison
  // below.
  endpoint.devicePeriod = 91875;  // 441 frames at 48 kHz
  UseEndpoints({endpoint});
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  const std::vector<int16_t> played = Ramp(48000 / 2);
  ASSERT_NE(sim::Engine().Play("short", sim::PcmVector(played, 48000, 2)), sim::kNoPlayer);
  ASSERT_TRUE(Transport().WaitForBlocks(20));
  ASSERT_EQ(Device().StopLoopback(), 0);
  for (const RecordingTransport::Block& block : Transport().Blocks()) {
    EXPECT_EQ(block.samples, 480u);
  }
  EXPECT_TRUE(ContainsContiguously(Transport().Recorded(), played, 20 * 480));
}

TEST_F(CoreAudioLoopbackTest, AShortEndpointBufferStillCompletesBlocks) {
  sim::EndpointConfig endpoint = RenderEndpoint("tiny", "Tiny buffer");
  endpoint.devicePeriod = sim::kMinimumDevicePeriod;
  // At 3 ms the endpoint buffer holds 144 frames at 48 kHz, less than one block. A block can
  // therefore never be waiting there as a whole and has to be gathered from several packets, at
  // least four of them.
  endpoint.captureBufferDuration = sim::kMinimumDevicePeriod;
  UseEndpoints({endpoint});
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  // A quarter of a second is 12000 frames, or 25 blocks, of which ten are awaited.
  const std::vector<int16_t> played = Ramp(48000 / 4);
  ASSERT_NE(sim::Engine().Play("tiny", sim::PcmVector(played, 48000, 2)), sim::kNoPlayer);
  ASSERT_TRUE(Transport().WaitForBlocks(10));
  ASSERT_EQ(Device().StopLoopback(), 0);
  // This counter covers frames lost in the staging buffer. It must stay at zero even if the engine
  // dropped packets before the thread could fetch them.
  EXPECT_EQ(Device().DroppedCaptureFrames(), 0u);
  for (const RecordingTransport::Block& block : Transport().Blocks()) {
    EXPECT_EQ(block.samples, 480u);
  }
  // A 3 ms buffer overflows whenever a loaded machine delays the capture thread by a few
  // milliseconds; the engine then drops packets, and only then may the audio have holes.
  if (sim::Engine().GetCounters("tiny").packetsDropped == 0) {
    EXPECT_TRUE(ContainsContiguously(Transport().Recorded(), played, 10 * 480));
  }
}

#ifndef _WIN32  // the beeps are counted on the stand-in platform: the system's Beep keeps no count
TEST_F(CoreAudioLoopbackTest, NothingPlayingDeliversNothingAndBeepsFromTheSixthEmptyPoll) {
  // An empty script means that every packet size query finds nothing.
  auto backend = std::make_shared<ScriptedCaptureBackend>(std::vector<ScriptedPacket>{}, 960);
  platform::InstallAudioBackend(backend);
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  ASSERT_TRUE(Eventually([&] { return backend->PacketSizeQueries() >= 8; }));
  // The counts are read after the stop, when the thread has ended and neither can move between the
  // two reads.
  ASSERT_EQ(Device().StopLoopback(), 0);
  // The first five empty polls are silent and each one from the sixth on beeps, so 8 queries give
  // 3 beeps.
  EXPECT_EQ(platform::testing::BeepCount(),
            static_cast<uint64_t>(backend->PacketSizeQueries() - 5));
  EXPECT_TRUE(Transport().Blocks().empty());
}

TEST_F(CoreAudioLoopbackTest, NothingPlayingOnTheEngineDeliversNothing) {
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  // Three beeps prove that the thread has polled at least eight times, so the empty block list
  // below does not merely mean that it had not run yet.
  EXPECT_TRUE(Eventually([] { return platform::testing::BeepCount() >= 3; }));
  EXPECT_TRUE(Transport().Blocks().empty());
  EXPECT_EQ(Device().StopLoopback(), 0);
}
#endif  // !_WIN32

TEST_F(CoreAudioLoopbackTest, StartTwiceStartsOneThreadAndStopBeforeStartKeepsTheStream) {
  TraceCapture trace;
  // Without a stream, a stop is a harmless success while a start is refused.
  EXPECT_EQ(Device().StopLoopback(), 0);
  EXPECT_EQ(Device().StartLoopback(), -1);
  InitOn(0);
  // A defensive stop before the first start has nothing to stop: the stream stays ready.
  EXPECT_EQ(Device().StopLoopback(), 0);
  EXPECT_TRUE(Device().LoopbackIsInitialized());
  EXPECT_EQ(sim::Engine().OpenStreams(), 1);

  // Counted after the initialisation, so that the difference comes from the start alone.
  const int threadsBefore = platform::testing::RunningThreads();
  ASSERT_EQ(Device().StartLoopback(), 0);
  const int threadsRunning = platform::testing::RunningThreads();
  EXPECT_GT(threadsRunning, threadsBefore);
  ASSERT_EQ(Device().StartLoopback(), 0);
  // The second start reports success but must leave the first thread as the sole capture thread.
  EXPECT_EQ(platform::testing::RunningThreads(), threadsRunning);
  EXPECT_EQ(Device().StopLoopback(), 0);
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "sonavel_core_audio_capture_thread is now closed"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "_Capturing thread is now terminated properly"));
}

TEST_F(CoreAudioLoopbackTest, UnpluggingEndsTheThreadWithARecordingError) {
  TraceCapture trace;
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440)), sim::kNoPlayer);
  // Unplugging waits until blocks flow, so the failure hits a running capture and not the start.
  ASSERT_TRUE(Transport().WaitForBlocks(3));

  ::testing::internal::CaptureStdout();
  // The results are kept in variables and asserted after the captured output is fetched. An ASSERT
  // that returned earlier would leave standard output redirected for the tests that follow.
  const bool unplugged = sim::Engine().Unplug(sim::kSpeakersId);
  const bool failed = Eventually([&] { return Device().RecordingError(); });
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(unplugged);
  EXPECT_TRUE(failed);
  EXPECT_NE(printed.find("Capture Error!"), std::string::npos) << printed;
  // This line is traced under kUtility0 rather than the device's usual origin, so the origin has
  // to be passed.
  EXPECT_TRUE(HasDeviceLine(
      trace, kError, "kRecordingError message posted: capturing thread has ended pre-maturely",
      kUtility0));
  // Still recording until stopped; the stop reclaims the thread.
  EXPECT_TRUE(Device().LoopbackIsStarted());
  EXPECT_EQ(Device().StopLoopback(), 0);
  EXPECT_FALSE(Device().LoopbackIsStarted());
  EXPECT_FALSE(Device().LoopbackIsInitialized());
  Device().ClearRecordingError();
  EXPECT_FALSE(Device().RecordingError());
}

TEST_F(CoreAudioLoopbackTest, AStreamThatCannotStartFailsTheStart) {
  TraceCapture trace;
  InitOn(0);
  // Injected after the initialisation, so the stream exists and just its start fails.
  sim::Engine().InjectFault("IAudioClient::Start", AUDCLNT_E_DEVICE_IN_USE);
  // The start waits for the capture thread's signal, which is how a failure inside the thread
  // becomes the caller's -1.
  EXPECT_EQ(Device().StartLoopback(), -1);
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "capturing did not start up properly"));
  EXPECT_TRUE(HasDeviceLine(trace, kError, "Core Audio method failed (hr=0x8889000a)"));
  EXPECT_TRUE(Device().RecordingError());
  // A stop after the failed start must still succeed and clean up.
  EXPECT_EQ(Device().StopLoopback(), 0);
}

TEST_F(CoreAudioLoopbackTest, DestroyingACapturingDeviceJoinsItsThread) {
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440)), sim::kNoPlayer);
  // Blocks have arrived, so the thread is certainly running when the device is destroyed.
  ASSERT_TRUE(Transport().WaitForBlocks(2));
  // No stop comes first: destruction itself has to end the thread, which would otherwise go on
  // using a deleted object.
  DestroyDevice();
  EXPECT_EQ(test::LibraryThreads(), 0);
}

TEST_F(CoreAudioLoopbackTest, APacketThatDoesNotFitTheStagingBufferIsCutNotOverrun) {
  // A 100-frame endpoint buffer gives a staging buffer of 580 frames (one block on top of the
  // buffer); a 1000-frame packet does not fit.
  platform::InstallAudioBackend(
      std::make_shared<ScriptedCaptureBackend>(std::vector<ScriptedPacket>{{1000, 0}}, 100));
  TraceCapture trace;
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  ASSERT_TRUE(Transport().WaitForBlocks(1));
  // Of the 1000 frames 580 fit, so 1000 - 580 = 420 are dropped.
  EXPECT_TRUE(Eventually([&] { return Device().DroppedCaptureFrames() == 420; }));
  EXPECT_TRUE(trace.WaitFor("staging buffer full: 420 frames dropped"));
  ASSERT_EQ(Device().StopLoopback(), 0);

  const std::vector<int16_t> recorded = Transport().Recorded();
  // The 580 frames kept make one block of 480 frames, or 960 samples. The other 100 frames do not
  // fill a second block and are not delivered.
  ASSERT_EQ(recorded.size(), 960u);
  for (size_t i = 0; i < recorded.size(); ++i) {
    // Scripted samples count up from 1, so this shows that the front of the packet is kept and its
    // tail is cut.
    ASSERT_EQ(recorded[i], static_cast<int16_t>(i + 1)) << i;
  }
}

TEST_F(CoreAudioLoopbackTest, AnOutputNoCandidateFitsIsCapturedAsConvertedStereo) {
  struct Case {
    bool converts;
    int32_t initResult;
  };
  // Both passes refuse every candidate; they differ in whether the engine agrees to convert.
  for (const Case c : {Case{false, -1}, Case{true, 0}}) {
    SCOPED_TRACE(c.converts ? "the engine converts" : "the engine does not convert");
    UseEndpoints({SurroundEndpoint("surround", c.converts)});
    TraceCapture trace;
    ASSERT_EQ(Device().SetLoopbackDevice(0), 0);
    // The candidates are tried first, in their order.
    ASSERT_EQ(Device().InitLoopback(), c.initResult);
    EXPECT_TRUE(
        HasDeviceLine(trace, kDebugInfo, "nChannels=1, nSamplesPerSec=8000 is not supported"));
    // Expected in both passes, because the request is traced before the engine has answered it.
    EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo,
                              "no candidate is delivered as it is: asking the engine to convert to "
                              "48000 Hz, 2 channels"));
    if (c.initResult != 0) {
      EXPECT_TRUE(HasDeviceLine(trace, kError, "IAudioClient::Initialize() failed:"));
      // There is no stream to start when the engine refuses.
      continue;
    }
    EXPECT_EQ(Buffer().RecordingSampleRate(), 48000);
    EXPECT_EQ(Buffer().RecordingChannels(), 2);
    ASSERT_EQ(Device().StartLoopback(), 0);
    ASSERT_NE(sim::Engine().Play("surround", sim::Tone(440)), sim::kNoPlayer);
    EXPECT_TRUE(Transport().WaitForBlocks(5));
    EXPECT_EQ(Device().StopLoopback(), 0);
  }
}

TEST_F(CoreAudioLoopbackTest, AStartAfterOneThatTimedOutDoesNotTakeItsLateSignal) {
  auto backend = std::make_shared<ScriptedCaptureBackend>(std::vector<ScriptedPacket>{}, 960);
  // The first start outlasts the one second the caller waits, and signals after it gave up;
  // the next one fails in the thread.
  backend->ScriptStarts({{1500, S_OK}, {0, E_FAIL}});
  platform::InstallAudioBackend(backend);
  InitOn(0);
  // The scripted start takes 1500 ms and the caller waits 1000 ms, so this call gives up half a
  // second before the thread signals.
  EXPECT_EQ(Device().StartLoopback(), -1);
  EXPECT_EQ(Device().StopLoopback(), 0);
  // The stop released the stream, so it has to be initialised again.
  ASSERT_EQ(Device().InitLoopback(), 0);
  // The second thread fails at once. If the late signal were still set, this start would take it
  // for its own and return 0.
  EXPECT_EQ(Device().StartLoopback(), -1) << "a start took the signal of the one before";
  EXPECT_FALSE(Device().LoopbackIsStarted());
  EXPECT_EQ(Device().StopLoopback(), 0);
}

TEST_F(CoreAudioLoopbackTest, GapsInTheDevicePositionAreCountedAsTheDevicesLoss) {
  // The third value of a packet is the jump in device position before it: 960 frames, then 1. The
  // last packet has no discontinuity flag, so its gap can be found from the position alone.
  platform::InstallAudioBackend(std::make_shared<ScriptedCaptureBackend>(
      std::vector<ScriptedPacket>{
          {480, 0}, {480, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 960}, {480, 0}, {480, 0, 1}},
      960));
  TraceCapture trace;
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  ASSERT_TRUE(Transport().WaitForBlocks(4));
  EXPECT_TRUE(trace.WaitFor("960 frames dropped by the device (960 dropped so far)"));
  // The running total is 960 + 1 = 961.
  EXPECT_TRUE(trace.WaitFor("1 frames dropped by the device (961 dropped so far)"));
  LoopbackStatistics statistics;
  // The statistics are read while the stream still captures, and again after the stop, to see both
  // states.
  ASSERT_EQ(Device().GetLoopbackStatistics(statistics), 0);
  EXPECT_EQ(statistics.state, LoopbackState::kCapturing);
  EXPECT_EQ(statistics.framesDroppedByDevice, 961u);
  EXPECT_EQ(statistics.framesDroppedHostTooSlow, 0u);  // the test transport returns at once
  ASSERT_EQ(Device().StopLoopback(), 0);
  ASSERT_EQ(Device().GetLoopbackStatistics(statistics), 0);
  EXPECT_EQ(statistics.state, LoopbackState::kStopped);
  EXPECT_EQ(statistics.lastResult, 0);
}

TEST_F(CoreAudioLoopbackTest, ASilentPacketIsDeliveredAsZeros) {
  // With the silent flag set, the contents of the packet's buffer do not count and zeros must be
  // delivered in their place.
  platform::InstallAudioBackend(std::make_shared<ScriptedCaptureBackend>(
      std::vector<ScriptedPacket>{{480, AUDCLNT_BUFFERFLAGS_SILENT}, {480, 0}}, 960));
  TraceCapture trace;
  InitOn(0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  ASSERT_TRUE(Transport().WaitForBlocks(2));
  ASSERT_EQ(Device().StopLoopback(), 0);
  EXPECT_TRUE(HasDeviceLine(trace, kWarning, "AUDCLNT_BUFFERFLAGS_SILENT"));

  const std::vector<int16_t> recorded = Transport().Recorded();
  // Two blocks of 480 stereo frames are 1920 samples, so the silent packet takes up its full
  // length in the recording.
  ASSERT_EQ(recorded.size(), 1920u);
  for (size_t i = 0; i < 960; ++i) {
    ASSERT_EQ(recorded[i], 0) << i;
    // The script's counter runs on through the silent packet, so the second block starts at 961
    // and not at 1.
    ASSERT_EQ(recorded[960 + i], static_cast<int16_t>(960 + i + 1)) << i;
  }
  EXPECT_EQ(Device().DroppedCaptureFrames(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace sonavel
