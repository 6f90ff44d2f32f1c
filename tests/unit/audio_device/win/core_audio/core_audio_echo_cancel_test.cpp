// Recording through the voice-capture DMO: the mode switch, the properties it gets, the polling
// thread on the simulated room, and every DMO call failing.
#include <cmath>
#include <random>

#include "audio_device/win/core_audio/media_buffer_impl.h"
#include "platform/dmo/dmo.h"
#include "platform/sim/sim_room.h"
#include "unit/audio_device/win/core_audio/core_audio_test_support.h"

namespace sonavel {
namespace test {
namespace {

// Plays noise below 8 kHz, in bursts with pauses, and keeps what is recorded.
class EchoTransport : public AudioTransport {
 public:
  // Appends the block to one long recording and counts it. The expected shape is 160 mono frames
  // at 16 kHz, which is 10 ms, so 100 blocks make one second; another shape is counted as odd but
  // still stored.
  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t /*bytesPerFrame*/,
                         uint8_t channels, uint32_t rate, uint32_t, int32_t, uint32_t, bool,
                         uint32_t& newMicLevel) override {
    const auto* in = static_cast<const int16_t*>(samples);
    // Blocks arrive while the test thread polls the getters, so the recording and both counters
    // are touched under this lock.
    std::lock_guard<std::mutex> lock(mutex_);
    // The count is in frames, so it is multiplied by the channels to get the number of 16-bit
    // values.
    recorded_.insert(recorded_.end(), in, in + sampleCount * channels);
    if (sampleCount != 160 || channels != 1 || rate != 16000) {
      ++oddBlocks_;
    }
    ++blocks_;
    newMicLevel = 0;
    return 0;
  }
  // Fills every frame asked for. The generator, the filter history and the frame counter are used
  // by this method alone, which is why it takes no lock.
  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t, uint8_t channels, uint32_t,
                           void* destination, uint32_t& samplesOut) override {
    auto* out = static_cast<int16_t*>(destination);
    for (uint32_t i = 0; i < sampleCount; ++i) {
      // Two-sample averages of white noise at 48 kHz, twice: most energy below 8 kHz.
      const float white = gauss_(random_);
      // The weights are 0.25, 0.5 and 0.25, the result of averaging neighbours twice. They add up
      // to 1, so low frequencies keep their level.
      const float low = 0.25f * (white + 2.0f * previous_[0] + previous_[1]);
      previous_[1] = previous_[0];
      previous_[0] = white;
      // The pattern repeats every 48000 frames, one second at 48 kHz: 40000 frames of noise, then
      // 8000 of silence. The filter keeps running through the pause, so its history is current
      // when the noise returns.
      const bool pause = played_ % 48000 >= 40000;
      ++played_;
      // Clamping comes before scaling because the Gaussian has no upper bound, and a value outside
      // the 16-bit range must not reach the cast.
      const auto v = static_cast<int16_t>(pause ? 0.0f : std::clamp(low, -1.0f, 1.0f) * 32767);
      for (uint8_t c = 0; c < channels; ++c) {
        out[i * channels + c] = v;
      }
    }
    samplesOut = sampleCount;
    return 0;
  }
  size_t Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  size_t OddBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return oddBlocks_;
  }
  // Returns a copy made under the lock, so the caller can go through it while more blocks arrive.
  std::vector<int16_t> Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> recorded_;
  size_t blocks_ = 0;
  size_t oddBlocks_ = 0;
  // A fixed seed makes the sequence of noise repeatable from run to run.
  std::mt19937 random_{5};
  std::normal_distribution<float> gauss_{0.0f, 0.15f};
  float previous_[2] = {0.0f, 0.0f};
  uint64_t played_ = 0;
};

// Mean power in dB relative to full scale over frames from up to but not including to. With
// interleaved data the stride is the channel count and the first channel is measured: stride 2 and
// from 192000 start at element 384000. The tiny starting value keeps the logarithm finite, so an
// empty range gives -200 dB.
double EnergyDb(const std::vector<int16_t>& x, size_t from, size_t to, size_t stride = 1) {
  double e = 1e-20;
  size_t n = 0;
  for (size_t i = from * stride; i < to * stride && i < x.size(); i += stride, ++n) {
    e += (x[i] / 32768.0) * (x[i] / 32768.0);
  }
  return 10.0 * std::log10(e / std::max<size_t>(n, 1));
}

// RMS level (dB) of the component at `hz` in x[from, to) sampled at `rate`.
double ToneDb(const std::vector<int16_t>& x, size_t from, size_t to, double hz, double rate) {
  // Correlates the signal with a cosine and a sine, so the result does not depend on the tone's
  // phase.
  double re = 0.0;
  double im = 0.0;
  for (size_t i = from; i < to && i < x.size(); ++i) {
    const double phase = 2.0 * 3.14159265358979 * hz * static_cast<double>(i) / rate;
    re += x[i] / 32768.0 * std::cos(phase);
    im += x[i] / 32768.0 * std::sin(phase);
  }
  // A sine of amplitude A gives a correlation of A times N / 2, hence the factor 2 over N. N is
  // the requested length even if the data ends sooner, so a short recording reads too low.
  const double amplitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(to - from);
  return 20.0 * std::log10(amplitude / std::sqrt(2.0) + 1e-20);
}

class CoreAudioEchoCancelTest : public CoreAudioTest {
 protected:
  void TearDown() override {
    // Injected DMO faults live outside the fixture object, so one still pending would otherwise
    // reach the next test.
    platform::testing::ClearDmoFaults();
    CoreAudioTest::TearDown();
  }
  // Speakers (index 0) and the microphone (index 0), the mode on, recording initialised.
  int32_t InitEchoCancelling() {
    // A playout device cannot be selected while playout is initialised, so a test that has already
    // started playout keeps its choice.
    if (!Device().PlayoutIsInitialized()) {
      EXPECT_EQ(Device().SetPlayoutDevice(uint16_t{0}), 0);
    }
    EXPECT_EQ(Device().SetRecordingDevice(uint16_t{0}), 0);
    // The mode has to be set before InitRecording, which fixes it until recording stops. The last
    // result is returned, not checked, because some tests want it to be -1.
    EXPECT_EQ(Device().EnableBuiltInAEC(true), 0);
    return Device().InitRecording();
  }
};

TEST_F(CoreAudioEchoCancelTest, TheModeCannotChangeOnceRecordingIsInitialised) {
  TraceCapture trace;
  ASSERT_EQ(Device().SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(Device().InitRecording(), 0);
  // Recording was initialised with the mode off, so the request is refused and the mode must still
  // read as off.
  EXPECT_EQ(Device().EnableBuiltInAEC(true), -1);
  EXPECT_FALSE(Device().BuiltInAECIsEnabled());
  EXPECT_TRUE(HasDeviceLine(trace, kError,
                            "Attempt to set Windows AEC with recording already initialized"));
  EXPECT_EQ(Device().StopRecording(), 0);
}

TEST_F(CoreAudioEchoCancelTest, WithoutTheDmoTheModeIsRefused) {
  // The fault goes in ahead of the first Device() call, which creates the device and with it the
  // DMO. EnableBuiltInAEC then finds that the creation failed; 0x80040154 is REGDB_E_CLASSNOTREG.
  platform::testing::InjectDmoFault("CoCreateInstance", REGDB_E_CLASSNOTREG);
  TraceCapture trace;
  EXPECT_EQ(Device().EnableBuiltInAEC(true), -1);
  EXPECT_TRUE(HasDeviceLine(trace, kError, "Core Audio method failed (hr=0x80040154)"));
  EXPECT_TRUE(
      HasDeviceLine(trace, kError, "Built-in AEC DMO was not initialized properly at create time"));
}

TEST_F(CoreAudioEchoCancelTest, TheDmoGetsTheRenderIndexHighAndTheCaptureIndexLow) {
  TraceCapture trace;
  // Using different indexes shows which half is which: render 1 in the high word and capture 0 in
  // the low word would pack to 0x00010000.
  ASSERT_EQ(Device().SetPlayoutDevice(uint16_t{1}), 0);
  ASSERT_EQ(Device().SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(Device().EnableBuiltInAEC(true), 0);
  ASSERT_EQ(Device().InitRecording(), 0);
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "Capture device index: 0, render device index: 1"));
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "Capture side is now initialized"));
  EXPECT_TRUE(Device().RecordingIsInitialized());
  // In this mode the buffer is set to 16 kHz mono, the format that EchoTransport checks for in
  // each block.
  EXPECT_EQ(Buffer().RecordingSampleRate(), 16000u);
  EXPECT_EQ(Buffer().RecordingChannels(), 1);
  // Chosen by role, the default endpoints' indexes go in: the console default is the speakers
  // (0), the communications default the headphones (1).
  EXPECT_EQ(Device().StopRecording(), 0);
  // StopRecording lifts the initialised state so that InitRecording can run again with another
  // render endpoint. The mode is not set again, as it survives the stop.
  ASSERT_EQ(Device().SetPlayoutDevice(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(Device().InitRecording(), 0);
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "Capture device index: 0, render device index: 1"));
  EXPECT_EQ(Device().StopRecording(), 0);
  ASSERT_EQ(Device().SetPlayoutDevice(kDefaultDevice), 0);
  ASSERT_EQ(Device().InitRecording(), 0);
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, "Capture device index: 0, render device index: 0"));
  EXPECT_EQ(Device().StopRecording(), 0);
}

TEST_F(CoreAudioEchoCancelTest, RecordingNeedsPlayoutRunning) {
  TraceCapture trace;
  ASSERT_EQ(InitEchoCancelling(), 0);
  // Initialisation succeeds with playout merely selected; the check for running playout comes at
  // the start. StopRecording can still undo the initialisation after the refused start.
  EXPECT_EQ(Device().StartRecording(), -1);
  EXPECT_TRUE(HasDeviceLine(
      trace, kError, "Playout must be started before recording when using the built-in AEC"));
  EXPECT_EQ(Device().StopRecording(), 0);
}

TEST_F(CoreAudioEchoCancelTest, TheEchoOfWhatIsPlayedLeavesTheRecordingAndTheTalkerStays) {
  platform::sim::RoomConfig room;
  room.renderId = sim::kSpeakersId;
  room.echoDelayMs = 40.0;
  room.rt60Ms = 250.0;
  room.echoGainDb = -6.0;
  room.noiseDbfs = -60.0;
  ASSERT_TRUE(platform::sim::SetRoom(sim::kMicrophoneId, room));
  // Keeps the signal at the microphone before cancellation, the reference against which the
  // recording is compared.
  ASSERT_TRUE(sim::Engine().TapOutput(sim::kMicrophoneId, 48000 * 30));
  EchoTransport transport;
  Device();
  Buffer().RegisterAudioCallback(&transport);
  ASSERT_EQ(Device().SetPlayoutDevice(uint16_t{0}), 0);
  // Playout runs before recording starts because StartRecording is refused otherwise.
  // InitEchoCancelling then finds playout initialised and leaves its device alone.
  ASSERT_EQ(Device().InitPlayout(), 0);
  ASSERT_EQ(Device().StartPlayout(), 0);
  ASSERT_EQ(InitEchoCancelling(), 0);
  ASSERT_EQ(Device().StartRecording(), 0);

  // Far end alone for six seconds, then a near-end talker (a 300 Hz tone) joins.
  ASSERT_TRUE(Eventually([&] { return transport.Blocks() >= 600; }, 30000));
  // Marks where the talker joins, in mono samples: at least 600 * 160 = 96000, so the echo window,
  // which ends at sample 96000, holds no talker.
  const size_t talkerFrom = transport.Recorded().size();
  ASSERT_NE(sim::Engine().Play(sim::kMicrophoneId, sim::Tone(300.0, 0.05)), sim::kNoPlayer);
  ASSERT_TRUE(Eventually([&] { return transport.Blocks() >= 800; }, 30000));
  EXPECT_EQ(Device().StopRecording(), 0);
  EXPECT_EQ(Device().StopPlayout(), 0);
  EXPECT_FALSE(Device().RecordingError());

  const std::vector<int16_t> out = transport.Recorded();
  const std::vector<int16_t> mic = sim::Engine().TappedOutput(sim::kMicrophoneId);
  EXPECT_EQ(transport.OddBlocks(), 0u);
  // Echo return loss enhancement from 4 s to 6 s (the microphone's tap is 48 kHz stereo and
  // began when the stream did, as did the output).
  const double micDb = EnergyDb(mic, 4 * 48000, 6 * 48000, 2);
  const double outDb = EnergyDb(out, 4 * 16000, 6 * 16000);
  // The room noise is set to -60 dBFS, so a level above -40 shows that the echo really reached the
  // microphone. Without it, the difference below would say nothing about cancellation.
  EXPECT_GT(micDb, -40.0);
  EXPECT_GE(micDb - outDb, 15.0) << "mic " << micDb << " dB, out " << outDb << " dB";
  RecordProperty("erle_db", std::to_string(micDb - outDb));
  // The talker comes through at about its level (-29 dB RMS).
  const double talkerDb = ToneDb(out, talkerFrom + 8000, talkerFrom + 24000, 300.0, 16000.0);
  EXPECT_NEAR(talkerDb, 20.0 * std::log10(0.05 / std::sqrt(2.0)), 6.0);
  RecordProperty("talker_db", std::to_string(talkerDb));
}

TEST_F(CoreAudioEchoCancelTest, AFailingDmoCallFailsTheInitialisation) {
  for (const char* call :
       {"IMediaObject::QueryInterface(IPropertyStore)", "IPropertyStore::SetValue",
        "IMediaObject::SetOutputType", "IMediaObject::AllocateStreamingResources"}) {
    SCOPED_TRACE(call);
    TraceCapture trace;
    // No fault is cleared between rounds: each is used up by the call it fails, as the successful
    // initialisation after the loop shows. A failed round must also leave the device able to
    // initialise again.
    platform::testing::InjectDmoFault(call, E_FAIL);
    EXPECT_EQ(InitEchoCancelling(), -1);
    EXPECT_FALSE(Device().RecordingIsInitialized());
    EXPECT_TRUE(HasDeviceLine(trace, kError, "Core Audio method failed (hr=0x80004005)"));
  }
  EXPECT_EQ(InitEchoCancelling(), 0);
  // A failure while releasing the DMO's resources is reported by StopRecording, not swallowed.
  platform::testing::InjectDmoFault("IMediaObject::FreeStreamingResources", E_FAIL);
  EXPECT_EQ(Device().StopRecording(), -1);
}

TEST_F(CoreAudioEchoCancelTest, ALostEndpointOrAFailedPollEndsTheThreadWithTheRecordingError) {
  struct Case {
    const char* what;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"microphone unplugged", [] { sim::Engine().Unplug(sim::kMicrophoneId); }},
      {"speakers unplugged", [] { sim::Engine().Unplug(sim::kSpeakersId); }},
      {"ProcessOutput fails",
       [] { platform::testing::InjectDmoFault("IMediaObject::ProcessOutput", E_FAIL); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages the simulated endpoints or the DMO, so the next starts with a new device
    // on a reset engine. The device goes first, before the engine beneath it is reset.
    DestroyDevice();
    sim::Engine().Reset();
    TraceCapture trace;
    ASSERT_EQ(Device().SetPlayoutDevice(uint16_t{0}), 0);
    ASSERT_EQ(Device().InitPlayout(), 0);
    ASSERT_EQ(Device().StartPlayout(), 0);
    ASSERT_EQ(InitEchoCancelling(), 0);
    ASSERT_EQ(Device().StartRecording(), 0);
    // Waiting for five blocks proves the capturing thread is running, so the failure hits the
    // polling loop and not the start.
    ASSERT_TRUE(Eventually([&] { return Transport().Blocks().size() >= 5; }));
    c.fail();
    // The thread raises the error on its own time after the failure, hence the wait instead of a
    // direct check.
    EXPECT_TRUE(Eventually([&] { return Device().RecordingError(); }));
    EXPECT_TRUE(HasDeviceLine(
        trace, kError, "kRecordingError message posted: capturing thread has ended prematurely",
        kUtility0));
    // Stopping succeeds even though the thread has already ended. The playout result is left
    // unchecked, since one case has taken the speakers away from playout too.
    EXPECT_EQ(Device().StopRecording(), 0);
    Device().StopPlayout();
  }
}

TEST(MediaBufferImplTest, HoldsOneBlockAndRefusesMore) {
  // 320 bytes hold 160 mono 16-bit samples, one 10 ms block at 16 kHz.
  MediaBufferImpl* buffer = MediaBufferImpl::Create(320);
  ASSERT_NE(buffer, nullptr);
  // The first AddRef returns 1, so Create hands out an object with a count of zero and the caller
  // must take the first reference.
  EXPECT_EQ(buffer->AddRef(), 1u);
  platform::DWORD max = 0;
  EXPECT_EQ(buffer->GetMaxLength(&max), S_OK);
  EXPECT_EQ(max, 320u);
  EXPECT_EQ(buffer->SetLength(320), S_OK);
  // One byte over the capacity is refused and the earlier length stays, which the 320 read back
  // below confirms.
  EXPECT_EQ(buffer->SetLength(321), E_INVALIDARG);
  platform::BYTE* data = nullptr;
  platform::DWORD length = 0;
  EXPECT_EQ(buffer->GetBufferAndLength(&data, &length), S_OK);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(length, 320u);
  EXPECT_EQ(buffer->GetBufferAndLength(nullptr, &length), E_POINTER);
  EXPECT_EQ(buffer->GetMaxLength(nullptr), E_POINTER);
  void* same = nullptr;
  // A successful query adds a reference, bringing the count to 2. The failed queries that follow
  // add none, so the two releases at the end return 1 and 0.
  EXPECT_EQ(buffer->QueryInterface(platform::IID_IMediaBuffer, &same), S_OK);
  EXPECT_EQ(same, buffer);
  EXPECT_EQ(buffer->QueryInterface(platform::IID_IMediaObject, &same), E_NOINTERFACE);
  // A failed query must clear the output, which still held the buffer's address from the query
  // before.
  EXPECT_EQ(same, nullptr);
  EXPECT_EQ(buffer->QueryInterface(platform::IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(buffer->Release(), 1u);
  EXPECT_EQ(buffer->Release(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace sonavel
