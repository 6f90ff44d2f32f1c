// The continuous time line, block timestamps and the clock-drift figure, through the facade on
// the simulated engine: tone bursts between 3 s silences land in the delivered stream where the
// device's time puts them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "e2e/sim/sim_fixture.h"

namespace sonavel {
namespace e2e {
namespace {

// What the host received, with each block's times and the moment the block arrived.
struct TimedBlock {
  int frames;
  int64_t time;
  int64_t position;
  int64_t arrived;
};

class TimedCollector {
 public:
  explicit TimedCollector(int channels) : channels_(channels) {
    samples_.reserve(48000 * 2 * 20);
    blocks_.reserve(4000);
  }
  LoopbackDataCallback Callback() {
    return [this](char* data, int length, int64_t time, int64_t position) -> long {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto* pcm = reinterpret_cast<const int16_t*>(data);
      samples_.insert(samples_.end(), pcm, pcm + length / 2);
      blocks_.push_back({length / (2 * channels_), time, position, Now100ns()});
      return 0;
    };
  }
  std::vector<TimedBlock> Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  // The first frame at or after `from` whose first channel exceeds a quarter of the tone's peak.
  int64_t Onset(int64_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t f = static_cast<size_t>(from); f * channels_ < samples_.size(); ++f) {
      if (std::abs(samples_[f * channels_]) > 2000) {
        return static_cast<int64_t>(f);
      }
    }
    return -1;
  }
  // Frames from `from` up to `to` that are not silent.
  int64_t SoundFrames(int64_t from, int64_t to) {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t sound = 0;
    for (int64_t f = from; f < to && static_cast<size_t>(f) * channels_ < samples_.size(); ++f) {
      sound += samples_[static_cast<size_t>(f) * channels_] != 0 ? 1 : 0;
    }
    return sound;
  }

 private:
  const int channels_;
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  std::vector<TimedBlock> blocks_;
};

long StartTimed(SonavelInterface& capture, int rate, int channels, TimedCollector* collector,
                bool continuous, bool timestamps) {
  long result = capture.Init();
  CaptureOptions options;
  options.continuousTimeline = continuous ? 1 : 0;
  options.timestamps = timestamps ? 1 : 0;
  if (result == kCaptureOk)
    result = capture.SetCaptureOptions(options);
  if (result == kCaptureOk)
    result = capture.SetLoopBackSampleRate(rate);
  if (result == kCaptureOk)
    result = capture.SetLoopBackChannels(channels);
  if (result == kCaptureOk)
    result = capture.RegisterDataCallBackFun(collector->Callback());
  if (result == kCaptureOk)
    result = capture.SetLoopbackDevice(0);
  if (result == kCaptureOk)
    result = capture.StartLoopback();
  return result;
}

// Plays a 1 kHz burst for `ms` on the speakers; returns when it was started.
int64_t Burst(int ms) {
  const int64_t started = Now100ns();
  const sim::PlayerHandle player = sim::Engine().Play(sim::kSpeakersId, sim::Tone(1000, 0.5));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  sim::Engine().Stop(player);
  return started;
}

void ExpectGapFreeTimedBlocks(const std::vector<TimedBlock>& blocks, int rate) {
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front().position, 0);
  for (size_t k = 1; k < blocks.size(); ++k) {
    ASSERT_EQ(blocks[k].position, blocks[k - 1].position + blocks[k - 1].frames) << k;
    ASSERT_GT(blocks[k].time, blocks[k - 1].time) << k;
    // A block is never handed over before its first frame was captured.
    ASSERT_LE(blocks[k].time, blocks[k].arrived) << k;
  }
  (void)rate;
}

struct TimelineCase {
  const char* name;
  int rate;  // 0: the device's
  int channels;
};

class ContinuousTimelineTest : public SimEndToEndTest,
                               public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(ContinuousTimelineTest, BurstsBetweenThreeSecondSilencesLandAtTheirDeviceTime) {
  const TimelineCase c = GetParam();
  const int rate = c.rate == 0 ? 48000 : c.rate;
  const int channels = c.channels == 0 ? 2 : c.channels;
  TimedCollector collector(channels);
  SonavelInterface capture;
  const int64_t beforeStart = Now100ns();
  ASSERT_EQ(StartTimed(capture, c.rate, c.channels, &collector, true, true), kCaptureOk);
  const int64_t afterStart = Now100ns();

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // silence before the first sound
  const int64_t first = Burst(300);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t second = Burst(300);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t beforeStop = Now100ns();
  ASSERT_EQ(capture.StopLoopback(), kCaptureOk);

  const double framesPerUnit = rate / 1e7;
  const int block = rate / 100;
  // A player starts at the engine's next period (10 ms), and the bursts are found at a quarter
  // of their peak (within a few frames of their start).
  const double tolerance = block + rate / 100 + 16;
  const int64_t firstOnset = collector.Onset(0);
  ASSERT_GE(firstOnset, 0);
  const int64_t secondOnset = collector.Onset(firstOnset + rate);
  ASSERT_GT(secondOnset, firstOnset);
  EXPECT_NEAR(static_cast<double>(firstOnset),
              static_cast<double>(first - (beforeStart + afterStart) / 2) * framesPerUnit,
              tolerance + (afterStart - beforeStart) * framesPerUnit / 2);
  EXPECT_NEAR(static_cast<double>(secondOnset - firstOnset),
              static_cast<double>(second - first) * framesPerUnit, tolerance);

  // Everything up to the stop, less at most the holdback and a block, is on the time line;
  // the silences are silent.
  const std::vector<TimedBlock> blocks = collector.Blocks();
  int64_t delivered = 0;
  for (const TimedBlock& b : blocks) {
    EXPECT_EQ(b.frames, block);
    delivered += b.frames;
  }
  const double elapsed = static_cast<double>(beforeStop - afterStart) * framesPerUnit;
  EXPECT_LE(static_cast<double>(delivered), elapsed + 2 * block);
  EXPECT_GE(static_cast<double>(delivered), elapsed - 4 * block);
  EXPECT_EQ(collector.SoundFrames(firstOnset + rate / 2, secondOnset - block), 0);

  // Timestamps: gap-free positions, times that advance with the frames and start at the start.
  ExpectGapFreeTimedBlocks(blocks, rate);
  const double unitsPerFrame = 1e7 / rate;
  for (const TimedBlock& b : blocks) {
    ASSERT_NEAR(static_cast<double>(b.time - blocks.front().time),
                static_cast<double>(b.position) * unitsPerFrame, 10000.0)
        << b.position;
  }
  EXPECT_NEAR(static_cast<double>(blocks.front().time), static_cast<double>(afterStart),
              static_cast<double>(afterStart - beforeStart) + 150000.0);

  LoopbackClockStatus clock;
  ASSERT_EQ(capture.GetLoopbackClockStatus(clock), kCaptureOk);
  EXPECT_GT(clock.silenceAddedSeconds, 6.0);
  EXPECT_LT(clock.silenceAddedSeconds, 6.6);
  EXPECT_NEAR(clock.driftPpm, 0.0, 50.0);  // two short bursts only
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

INSTANTIATE_TEST_SUITE_P(Formats, ContinuousTimelineTest,
                         ::testing::Values(TimelineCase{"DeviceFormat", 0, 0},
                                           TimelineCase{"Converted16kMono", 16000, 1},
                                           TimelineCase{"Converted44k1Stereo", 44100, 2}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(SimEndToEndTest, WithoutTheTimeLineSilenceIsSkippedAndTimesJumpOverIt) {
  TimedCollector collector(2);
  SonavelInterface capture;
  ASSERT_EQ(StartTimed(capture, 0, 0, &collector, false, true), kCaptureOk);
  const int64_t first = Burst(300);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t second = Burst(300);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(capture.StopLoopback(), kCaptureOk);

  const std::vector<TimedBlock> blocks = collector.Blocks();
  ExpectGapFreeTimedBlocks(blocks, 48000);
  // About 0.6 s of sound delivered, and one jump of about 3 s in the times.
  EXPECT_LT(blocks.size(), 80u);
  int64_t largestStep = 0;
  for (size_t k = 1; k < blocks.size(); ++k) {
    largestStep = std::max(largestStep, blocks[k].time - blocks[k - 1].time);
  }
  EXPECT_NEAR(static_cast<double>(largestStep), static_cast<double>(second - first - 3000000),
              300000.0);
  LoopbackClockStatus clock;
  ASSERT_EQ(capture.GetLoopbackClockStatus(clock), kCaptureOk);
  EXPECT_EQ(clock.silenceAddedSeconds, 0.0);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

class ClockDriftTest : public SimEndToEndTest, public ::testing::WithParamInterface<double> {};

TEST_P(ClockDriftTest, DriftOfTheDeviceClockIsReportedWithinAFewPpm) {
  const double ppm = GetParam();
  sim::EndpointConfig fast;
  fast.id = "{0.0.0.00000000}.{drifting}";
  fast.friendlyName = "Drifting speakers";
  fast.clockPpm = ppm;
  sim::Engine().RemoveAllEndpoints();
  ASSERT_TRUE(sim::Engine().AddEndpoint(fast));

  TimedCollector collector(2);
  SonavelInterface capture;
  ASSERT_EQ(StartTimed(capture, 0, 0, &collector, true, false), kCaptureOk);
  // Two runs of sound with a silence between: the fit spans both.
  for (int run = 0; run < 2; ++run) {
    const sim::PlayerHandle player = sim::Engine().Play(fast.id, sim::Tone(440));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    sim::Engine().Stop(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  LoopbackClockStatus clock;
  ASSERT_EQ(capture.GetLoopbackClockStatus(clock), kCaptureOk);
  EXPECT_NEAR(clock.driftPpm, ppm, 5.0);
  EXPECT_GT(clock.measuredSeconds, 4.0);
  EXPECT_LT(clock.measuredSeconds, 5.5);
  ASSERT_EQ(capture.StopLoopback(), kCaptureOk);
  // Kept after the capture ended.
  LoopbackClockStatus after;
  ASSERT_EQ(capture.GetLoopbackClockStatus(after), kCaptureOk);
  EXPECT_NEAR(after.driftPpm, ppm, 5.0);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockDriftTest, ::testing::Values(0.0, 100.0, -300.0));

}  // namespace
}  // namespace e2e
}  // namespace sonavel
