// The loopback time line on scripted packet streams: silence for the time the device sent
// nothing, nothing added for jitter, frame times, and the clock's rate fitted over runs.
#include "audio_device/win/core_audio/loopback_timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace sonavel {
namespace {

constexpr uint32_t kRate = 48000;
constexpr int64_t kPeriod = 100000;  // 10 ms in 100-ns units
constexpr int64_t kHoldback = 2 * kPeriod;
constexpr int64_t kStart = 1000000000;
constexpr uint32_t kPacket = 480;

// Feeds packets of 10 ms and polls at 5 ms, as the capture thread does, with a device clock
// running `ppm` fast; time counts in 100-ns units from kStart.
class ScriptedDevice {
 public:
  ScriptedDevice(bool continuous, double ppm = 0.0) : ppm_(ppm) {
    timeline_.Start(kRate, kStart, kPeriod, kHoldback, continuous);
  }

  // `packets` packets back to back (each ready when its last frame is captured), polls in
  // between. jitter: added to every other packet's time.
  void Play(int packets, int64_t jitter = 0, bool silent = false) {
    for (int i = 0; i < packets; ++i) {
      const int64_t time = Now() + ((i % 2) != 0 ? jitter : 0);
      frames_ += timeline_.OnPacket(position_, time, kPacket, false);
      frames_ += kPacket - (silent ? timeline_.SkipSilentFrames(kPacket) : 0);
      position_ += kPacket;
      deviceTime_ += kPacket / FramesPerUnit();
      Poll();
    }
  }
  // The device sends nothing for `seconds`; the thread polls every 5 ms.
  void Silence(double seconds) {
    const double end = deviceTime_ + seconds * 1e7;
    while (deviceTime_ < end) {
      deviceTime_ += kPeriod / 2;
      Poll();
    }
  }
  // The system stalls: `packets` packets are captured but reach the thread only after
  // `seconds` (the thread polls meanwhile, adding silence), with their own times.
  void PlayLate(int packets, double seconds) {
    std::vector<int64_t> times;
    for (int i = 0; i < packets; ++i) {
      times.push_back(Now());
      deviceTime_ += kPacket / FramesPerUnit();
    }
    Silence(seconds - packets * kPacket / FramesPerUnit() / 1e7);
    for (const int64_t time : times) {
      frames_ += timeline_.OnPacket(position_, time, kPacket, false);
      frames_ += kPacket;
      position_ += kPacket;
    }
  }
  // The device loses `frames` frames (its position jumps, the time goes on).
  void Lose(uint32_t frames) {
    position_ += frames;
    deviceTime_ += frames / FramesPerUnit();
  }

  int64_t Now() const { return kStart + static_cast<int64_t>(std::llround(deviceTime_)); }
  // Frames of device time since the start.
  double DeviceFrames() const { return deviceTime_ * FramesPerUnit(); }
  uint64_t Delivered() const { return frames_; }
  LoopbackTimeline& timeline() { return timeline_; }

 private:
  double FramesPerUnit() const { return kRate / 1e7 * (1.0 + ppm_ * 1e-6); }
  void Poll() { frames_ += timeline_.OnIdle(Now()); }

  LoopbackTimeline timeline_;
  double ppm_;
  double deviceTime_ = 0;
  uint64_t position_ = 0;
  uint64_t frames_ = 0;
};

TEST(LoopbackTimelineTest, ContinuousTimeLineKeepsTheDeviceTimeAcrossSilencesAndLosses) {
  ScriptedDevice device(true);
  device.Silence(0.5);  // the start before the first sound
  // While nothing arrives, the silence older than the holdback is already there.
  EXPECT_NEAR(static_cast<double>(device.Delivered()), device.DeviceFrames() - kHoldback * 0.0048,
              kPacket);
  device.Play(100);
  EXPECT_NEAR(static_cast<double>(device.Delivered()), device.DeviceFrames(), 1.0);
  device.Silence(3.0);
  device.Play(50);
  device.Lose(960);
  device.Play(50);
  device.Silence(3.0);
  device.Play(10);
  EXPECT_NEAR(static_cast<double>(device.Delivered()), device.DeviceFrames(), 2.0);
  EXPECT_EQ(device.timeline().Frames(), device.Delivered());
}

TEST(LoopbackTimelineTest, SilenceAddedDuringAStallIsTakenOffTheNextSilence) {
  ScriptedDevice device(true);
  device.Play(100);
  device.Silence(1.0);
  device.PlayLate(10, 0.2);  // 100 ms of sound arriving 200 ms late: nothing is dropped
  EXPECT_GT(static_cast<double>(device.Delivered()), device.DeviceFrames() + 1000);
  device.Play(100);
  device.Silence(1.0);
  device.Play(10);
  EXPECT_NEAR(static_cast<double>(device.Delivered()), device.DeviceFrames(), 2.0);
}

TEST(LoopbackTimelineTest, AfterAStallSilentPacketsAreShortenedUntilTheTimeLineCatchesUp) {
  // A server that sends silence as data: no gap where the time line could catch up.
  ScriptedDevice device(true);
  device.Play(100);
  device.Silence(0.5);
  device.PlayLate(10, 0.2);
  EXPECT_GT(device.timeline().AheadFrames(), 1000.0);
  device.Play(300, 0, true);
  EXPECT_NEAR(static_cast<double>(device.Delivered()), device.DeviceFrames(), 2.0);
  EXPECT_LT(device.timeline().AheadFrames(), 1.0);
  // The frame times follow the device again.
  EXPECT_NEAR(static_cast<double>(device.timeline().TimeOfFrame(device.timeline().Frames())),
              static_cast<double>(device.Now()), 5.0);
}

TEST(LoopbackTimelineTest, WithoutContinuityOnlyPacketsCountAndTimesJumpOverSilence) {
  ScriptedDevice device(false);
  device.Silence(0.5);
  device.Play(100);
  const int64_t lastPacketEnd = device.Now();
  device.Silence(3.0);
  const int64_t resumed = device.Now();
  device.Play(100);
  EXPECT_EQ(device.Delivered(), 200u * kPacket);
  // Frame 100 * 480 is the first after the silence: its time is when the sound came back.
  LoopbackTimeline& timeline = device.timeline();
  EXPECT_NEAR(static_cast<double>(timeline.TimeOfFrame(100 * kPacket)),
              static_cast<double>(resumed), 1.0);
  EXPECT_NEAR(static_cast<double>(timeline.TimeOfFrame(100 * kPacket - 1)),
              static_cast<double>(lastPacketEnd) - 1e7 / kRate, 3e6);
}

TEST(LoopbackTimelineTest, JitterBelowHalfAPeriodAddsNoSilence) {
  ScriptedDevice device(true);
  device.Play(200, kPeriod / 3);
  EXPECT_EQ(device.Delivered(), 200u * kPacket);
}

TEST(LoopbackTimelineTest, FrameTimesFollowTheDeviceClock) {
  ScriptedDevice device(true);
  device.Silence(1.0);
  device.Play(100);
  LoopbackTimeline& timeline = device.timeline();
  const uint64_t frames = timeline.Frames();
  // The next frame is due now; frame 0 at the start.
  EXPECT_NEAR(static_cast<double>(timeline.TimeOfFrame(frames)), static_cast<double>(device.Now()),
              2.0);
  EXPECT_NEAR(static_cast<double>(timeline.TimeOfFrame(0)), static_cast<double>(kStart), 3.0);
}

struct DriftCase {
  double ppm;
  int64_t jitter;  // on every other packet
};

class LoopbackDriftTest : public ::testing::TestWithParam<DriftCase> {};

TEST_P(LoopbackDriftTest, RateIsFittedOverRunsOfSoundWhateverTheSilences) {
  const DriftCase c = GetParam();
  ScriptedDevice device(true, c.ppm);
  EXPECT_EQ(device.timeline().MeasuredSeconds(), 0.0);
  for (int run = 0; run < 6; ++run) {
    device.Play(1000, c.jitter);  // 10 s
    device.Silence(3.0);
    if (run == 2) {
      device.Lose(4800);
      device.Play(1);
    }
  }
  EXPECT_NEAR(device.timeline().MeasuredSeconds(), 60.0, 0.2);
  EXPECT_NEAR(device.timeline().DriftPpm(), c.ppm, 1.0) << c.ppm;
  // Paced by the fitted rate, the silence keeps the device's time too (less the holdback at
  // the end, in a silence).
  EXPECT_NEAR(static_cast<double>(device.Delivered()),
              device.DeviceFrames() - kHoldback * kRate / 1e7, kPacket);
}

INSTANTIATE_TEST_SUITE_P(Clocks, LoopbackDriftTest,
                         ::testing::Values(DriftCase{0.0, 0}, DriftCase{100.0, 0},
                                           DriftCase{-250.0, 0}, DriftCase{100.0, 20000}));

}  // namespace
}  // namespace sonavel
