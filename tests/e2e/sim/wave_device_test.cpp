// The waveform device's whole road on the simulated engine: what the module plays through the
// waveform output comes back, bit-exact, through a virtual cable into the waveform input.
#include <atomic>
#include <mutex>
#include <vector>

#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "e2e/sim/sim_fixture.h"
#include "platform/wave/wave_testing.h"
#include "support/trace_capture.h"

namespace sonavel {
namespace e2e {
namespace {

// Sends numbered frames out through the module's playout and checks the numbers that its recording
// brings back. In the streaming tests StartCableRoad joins the two devices, registers a
// CountingTransport and starts both directions; the module then calls the transport to fill and to
// collect blocks, while the test polls the block count. StopRoad has to run before the transport
// goes out of scope, since the module is given its address, and ExpectCountingRoad then judges the
// finished recording. The last test streams nothing and checks which layer is chosen where Core
// Audio is absent.
class WaveDeviceTest : public SimEndToEndTest {
 protected:
  void SetUp() override {
    SimEndToEndTest::SetUp();
    platform::testing::ResetWaveCounters();
  }
  void TearDown() override {
    // These settings live outside the fixture object, so they are undone here even for tests that
    // never changed them; otherwise a shifted clock, a narrow position counter or a faked system
    // version would reach the next test.
    platform::testing::ResetMultimediaClock();
    platform::testing::WrapWavePositionsAt(0);
    platform::testing::ResetVersionInfo();
    // EXPECT rather than ASSERT: a leaked handle is reported, yet the base TearDown below still
    // runs.
    EXPECT_EQ(platform::testing::LiveWaveHandles(), 0);
    EXPECT_EQ(platform::testing::PreparedWaveHeaders(), 0);
    SimEndToEndTest::TearDown();
  }
};

// Plays a counting signal (stereo frames that never repeat) and keeps what is recorded.
class CountingTransport : public AudioTransport {
 public:
  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t bytesPerSampleFrame, uint8_t channels,
                           uint32_t samplesPerSecond, void* destination,
                           uint32_t& samplesOut) override {
    // 480 frames at 48000 Hz are a 10 ms block, and 4 bytes per frame are two 16-bit channels. The
    // flag is never cleared, so one deviating call in either direction is enough to fail a test
    // that reads it.
    if (channels != 2 || bytesPerSampleFrame != 4 || samplesPerSecond != 48000 ||
        sampleCount != 480) {
      wrongFormat_ = true;
    }
    auto* out = static_cast<int16_t*>(destination);
    for (uint32_t i = 0; i < sampleCount; ++i, ++nextFrame_) {
      // Counting starts at 1 because ExpectCountingRoad takes 0 as silence. The low half goes left
      // and the high half right: 70001 is 0x11171, so left holds 0x1171 and right holds 1.
      const uint32_t value = nextFrame_ + 1;
      out[2 * i] = static_cast<int16_t>(value & 0xFFFF);
      out[2 * i + 1] = static_cast<int16_t>(value >> 16);
    }
    samplesOut = sampleCount;
    ++playRequests_;
    return 0;
  }

  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t bytesPerSampleFrame,
                         uint8_t channels, uint32_t samplesPerSecond, uint32_t, int32_t, uint32_t,
                         bool, uint32_t&) override {
    if (sampleCount != 480 || samplesPerSecond != 48000 || bytesPerSampleFrame != channels * 2) {
      wrongFormat_ = true;
    }
    const auto* in = static_cast<const int16_t*>(samples);
    std::lock_guard<std::mutex> lock(mutex_);
    channels_ = channels;
    // The length is in 16-bit values, not frames: a stereo block of 480 frames appends 960.
    recorded_.insert(recorded_.end(), in, in + channels * sampleCount);
    ++blocks_;
    return 0;
  }

  size_t Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  // Returns a copy made under the lock, so the caller can walk it while OnRecordedData goes on
  // appending.
  std::vector<int16_t> Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }
  uint8_t Channels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }
  bool WrongFormat() const { return wrongFormat_; }
  uint64_t PlayRequests() const { return playRequests_; }

 private:
  uint32_t nextFrame_ = 0;
  std::atomic<bool> wrongFormat_{false};
  std::atomic<uint64_t> playRequests_{0};
  std::mutex mutex_;
  std::vector<int16_t> recorded_;
  size_t blocks_ = 0;
  uint8_t channels_ = 0;
};

// Joins the two halves written by NeedMorePlayData. The casts to uint16_t matter: a left sample of
// 0x8000 is negative as int16_t, and widening it directly would set all the upper bits and destroy
// the right channel's half.
uint32_t FrameCount(const std::vector<int16_t>& samples, size_t frame) {
  return static_cast<uint16_t>(samples[2 * frame]) |
         (static_cast<uint32_t>(static_cast<uint16_t>(samples[2 * frame + 1])) << 16);
}

// Played counts must come back in order, each once; gaps only where the output ran dry.
void ExpectCountingRoad(const std::vector<int16_t>& recorded, size_t minimumFrames) {
  uint32_t previous = 0;
  size_t played = 0;
  size_t discontinuities = 0;
  for (size_t frame = 0; frame < recorded.size() / 2; ++frame) {
    const uint32_t count = FrameCount(recorded, frame);
    // Silence is skipped without touching previous, so 5, 0, 0, 6 still counts as unbroken.
    if (count == 0) {
      continue;
    }
    ASSERT_GT(count, previous) << "frame " << frame << " repeated or out of order";
    // The first count heard may be any number, as playout starts before recording. After that each
    // jump adds one: 7, 8, 11 gives one discontinuity, however many frames are missing.
    discontinuities += previous != 0 && count != previous + 1 ? 1 : 0;
    previous = count;
    ++played;
  }
  EXPECT_GE(played, minimumFrames);
  if (platform::testing::WaveOutUnderruns() == 0) {
    EXPECT_EQ(discontinuities, 0u) << "frames were lost without an underrun";
  }
}

// Returns a running module holding one reference, which StopRoad releases, or null if creation
// failed. The checks are EXPECTs because ASSERT cannot be used in a function that returns a value;
// callers assert on the pointer instead.
AudioDeviceModule* StartCableRoad(CountingTransport* transport) {
  // The microphone records what the speakers play.
  EXPECT_TRUE(sim::Engine().ConnectCable(sim::kMicrophoneId, sim::kSpeakersId));
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsWaveAudio);
  if (module == nullptr) {
    return nullptr;
  }
  module->AddRef();
  AudioLayer layer = kPlatformDefaultAudio;
  EXPECT_EQ(module->GetAudioLayer(layer), 0);
  EXPECT_EQ(layer, kWindowsWaveAudio);
  EXPECT_EQ(module->Init(), 0);
  EXPECT_EQ(module->RegisterAudioCallback(transport), 0);
  EXPECT_EQ(module->SetPlayoutDevice(uint16_t{0}), 0);  // the speakers
  EXPECT_EQ(module->SetRecordingDevice(uint16_t{0}), 0);
  // Both channels are needed, since each carries half of the count.
  EXPECT_EQ(module->SetStereoRecording(true), 0);
  EXPECT_EQ(module->InitPlayout(), 0);
  EXPECT_EQ(module->InitRecording(), 0);
  EXPECT_EQ(module->StartPlayout(), 0);
  EXPECT_EQ(module->StartRecording(), 0);
  return module;
}

// Both streams stop before the callback is removed, and the reference is dropped last, after
// Terminate.
void StopRoad(AudioDeviceModule* module) {
  EXPECT_EQ(module->StopRecording(), 0);
  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_EQ(module->RegisterAudioCallback(nullptr), 0);
  EXPECT_EQ(module->Terminate(), 0);
  module->Release();
}

TEST_F(WaveDeviceTest, PlayoutComesBackBitExactThroughAVirtualCable) {
  CountingTransport transport;
  AudioDeviceModule* module = StartCableRoad(&transport);
  ASSERT_NE(module, nullptr);
  // 150 blocks are 72000 frames, so the 48000 counted frames required below leave half a second
  // for silence at the start.
  EXPECT_TRUE(Eventually([&] { return transport.Blocks() >= 150; }, 8000));
  uint16_t delayMs = 0;
  // The delay is read while the stream is still running, before StopRoad.
  EXPECT_EQ(module->PlayoutDelay(delayMs), 0);
  EXPECT_GT(delayMs, 0);
  StopRoad(module);

  EXPECT_FALSE(transport.WrongFormat());
  EXPECT_EQ(transport.Channels(), 2);
  ExpectCountingRoad(transport.Recorded(), 48000);
}

// The 32-bit millisecond clock wraps in the middle of the stream: playout and recording go on,
// and the timer supervision sees nothing wrong.
TEST_F(WaveDeviceTest, StreamsRunAcrossTheWrapOfTheMillisecondClock) {
  test::TraceCapture trace;
  // The clock reaches 0 after 401 ms. The wait below needs a value above 800 but under 0x80000000;
  // the upper bound rejects the large values from before the wrap.
  platform::testing::StartMultimediaClockAt(0xFFFFFFFFu - 400);
  CountingTransport transport;
  AudioDeviceModule* module = StartCableRoad(&transport);
  ASSERT_NE(module, nullptr);
  // Well past the wrap.
  EXPECT_TRUE(Eventually(
      [&] { return platform::timeGetTime() > 800 && platform::timeGetTime() < 0x80000000u; },
      5000));
  const size_t blocksAfterWrap = transport.Blocks();
  EXPECT_TRUE(Eventually([&] { return transport.Blocks() >= blocksAfterWrap + 50; }, 5000));
  StopRoad(module);
  // Flushed before the searches, because a check that a message is absent would also pass if the
  // message had not arrived yet.
  trace.Flush();
  EXPECT_FALSE(trace.Contains("timer issue detected"));
  EXPECT_FALSE(trace.Contains("kRecordingError"));
  ExpectCountingRoad(transport.Recorded(), 24000);
}

// Device positions that wrap at 17 bits (2.7 s): the playout and recording delays correct the
// written and read counts and stay small, and the road stays bit-exact.
TEST_F(WaveDeviceTest, PositionCountersThatWrapBelowThirtyTwoBits) {
  test::TraceCapture trace;
  platform::testing::WrapWavePositionsAt(17);
  CountingTransport transport;
  AudioDeviceModule* module = StartCableRoad(&transport);
  // 380 blocks are 182400 frames, more than the 131072 of the wrap plus 48000 for the extra
  // second.
  ASSERT_NE(module, nullptr);
  // Past the wrap on both sides (131072 frames), and a second more.
  EXPECT_TRUE(Eventually([&] { return transport.Blocks() >= 380; }, 10000));
  uint16_t playoutDelayMs = 0;
  uint16_t recordingDelayMs = 0;
  EXPECT_EQ(module->PlayoutDelay(playoutDelayMs), 0);
  EXPECT_EQ(module->RecordingDelay(recordingDelayMs), 0);
  StopRoad(module);
  trace.Flush();
  EXPECT_TRUE(trace.Contains("msecleft() => wrap around occured: 17 bits used by sound card)"));
  EXPECT_TRUE(trace.Contains("WRAP 1 (recDifference ="));
  EXPECT_FALSE(trace.Contains("msec_read error"));
  // A wrap left uncorrected is worth 131072 frames, about 2730 ms, so a limit of 300 ms tells the
  // two cases apart.
  EXPECT_LT(playoutDelayMs, 300);
  EXPECT_LT(recordingDelayMs, 300);
  ExpectCountingRoad(transport.Recorded(), 3 * 48000);
}

TEST_F(WaveDeviceTest, WithoutCoreAudioTheModuleFallsBackToTheWaveformDevice) {
  test::TraceCapture trace;
  platform::OSVERSIONINFOEXW xp{};
  xp.dwOSVersionInfoSize = sizeof(xp);
  // Version 5.1 is Windows XP; Core Audio first came with Windows Vista, version 6.0.
  xp.dwMajorVersion = 5;
  xp.dwMinorVersion = 1;
  xp.dwPlatformId = VER_PLATFORM_WIN32_NT;
  xp.wProductType = VER_NT_WORKSTATION;
  platform::testing::SetVersionInfo(xp);
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsCoreAudio);
  ASSERT_NE(module, nullptr);
  module->AddRef();
  AudioLayer layer = kPlatformDefaultAudio;
  EXPECT_EQ(module->GetAudioLayer(layer), 0);
  EXPECT_EQ(layer, kWindowsWaveAudio);
  trace.Flush();
  EXPECT_TRUE(trace.Contains(
      "Windows Core Audio is *not* supported => Wave APIs will be utilized instead"));
  module->Release();

  // The facade then has no loopback device, and refuses to start a capture that cannot deliver.
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int count = -1;
  EXPECT_EQ(capture.GetLoopbackDeviceNum(count), kCaptureOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureSetDeviceFailed);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  // A fresh Init separates the two ways of choosing a device, so the refusal of the default device
  // does not depend on the failed choice by index.
  ASSERT_EQ(capture.Init(), kCaptureOk);
  EXPECT_EQ(capture.SetLoopbackDefaultDevice(), kCaptureSetDeviceFailed);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
