// A capture on the default output device follows it: a new default and the loss of the followed
// device move the capture within a second, to the same callback, with a continuous time line.
#include <cmath>
#include <thread>

#include "e2e/sim/sim_fixture.h"

namespace sonavel {
namespace e2e {
namespace {

using FollowDefaultTest = SimEndToEndTest;

// The tone's frequency over 100 ms of the left channel from `frame`, by its zero crossings.
double FrequencyAt(const std::vector<int16_t>& stereo, size_t frame) {
  // Counts sign changes between neighbouring left samples. A zero sample counts as positive, so
  // digital silence has no crossings and gives 0 Hz.
  int crossings = 0;
  for (size_t f = frame + 1; f < frame + 4800 && 2 * f < stereo.size(); ++f) {
    crossings += (stereo[2 * f - 2] < 0) != (stereo[2 * f] < 0) ? 1 : 0;
  }
  // The window is 4800 frames, a tenth of a second at 48 kHz, and a cycle crosses zero twice. At
  // 441 Hz about 88 crossings give 88 * 10 / 2 = 440, so results come in steps of 5 Hz.
  return crossings * 10.0 / 2.0;
}

// The first 100 ms window at or after `from` whose tone is near `frequency`; -1 if none.
int64_t FirstWindowAt(const std::vector<int16_t>& stereo, size_t from, double frequency) {
  // Moves on by 10 ms at a time and stops while a full window still fits, since a cut-off window
  // would read too low.
  for (size_t f = from; 2 * (f + 4800) <= stereo.size(); f += 480) {
    // For 1000 Hz this accepts 950 to 1050. A window that straddles the change from 441 Hz reads
    // in between and is passed over until the new tone fills about nine tenths of it.
    if (std::fabs(FrequencyAt(stereo, f) - frequency) < frequency * 0.05) {
      return static_cast<int64_t>(f);
    }
  }
  return -1;
}

TEST_F(FollowDefaultTest, NewDefaultAndLostDeviceMoveTheCaptureWithinASecond) {
  // Each device plays its own tone, so the frequency in the recording tells which one was being
  // captured.
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(441)), sim::kNoPlayer);
  ASSERT_NE(sim::Engine().Play(sim::kHeadphonesId, sim::Tone(1000)), sim::kNoPlayer);
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  CaptureOptions options;
  options.continuousTimeline = 1;
  ASSERT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(collector.Callback()), kCaptureOk);
  ASSERT_EQ(capture.SetLoopbackDefaultDevice(), kCaptureOk);
  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureDeviceAlreadySet);
  // Taken before the start, as the zero point from which framesAt turns clock times into frame
  // positions.
  const int64_t started = Now100ns();
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);

  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const int64_t switched = Now100ns();
  ASSERT_TRUE(sim::Engine().SetDefault(platform::eRender, platform::eConsole, sim::kHeadphonesId));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int64_t unplugged = Now100ns();
  ASSERT_TRUE(sim::Engine().Unplug(sim::kHeadphonesId));  // the speakers stand in
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int64_t stopping = Now100ns();
  ASSERT_EQ(capture.StopLoopback(), kCaptureOk);

  LoopbackStatus status;
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackStopped);
  LoopbackClockStatus clock;
  ASSERT_EQ(capture.GetLoopbackClockStatus(clock), kCaptureOk);
  // One switch for the new default, one for the unplugged headphones.
  EXPECT_EQ(clock.defaultDeviceSwitches, 2u);

  const std::vector<int16_t> samples = collector.Samples();
  // Times are in 100 ns units, 1e7 to the second: 700 ms after the start is 7000000 units, frame
  // 33600. This holds only while the time line has no gaps.
  const auto framesAt = [&](int64_t time) {
    return static_cast<size_t>(static_cast<double>(time - started) * 48000 / 1e7);
  };
  EXPECT_NEAR(FrequencyAt(samples, 4800), 441, 25);
  const int64_t toHeadphones = FirstWindowAt(samples, framesAt(switched), 1000);
  // A result of -1 has to stop the test here, because it would pass the upper bound below.
  ASSERT_GE(toHeadphones, 0);
  EXPECT_LT(toHeadphones - static_cast<int64_t>(framesAt(switched)), 48000);
  const int64_t backToSpeakers = FirstWindowAt(samples, framesAt(unplugged), 441);
  ASSERT_GE(backToSpeakers, 0);
  EXPECT_LT(backToSpeakers - static_cast<int64_t>(framesAt(unplugged)), 48000);
  // The time line stays continuous across both moves, and every block is whole.
  const double elapsed = static_cast<double>(stopping - started) * 48000 / 1e7;
  // Two samples make a frame; the tolerance is four 10 ms blocks, 1920 frames.
  EXPECT_NEAR(static_cast<double>(samples.size() / 2), elapsed, 4 * 480.0);
  for (const int length : collector.Lengths()) {
    // 480 frames of two 16-bit channels are 1920 bytes.
    ASSERT_EQ(length, 1920);
  }
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(FollowDefaultTest, WithoutAnyOutputTheCaptureWaitsAndResumesOnANewDevice) {
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  CaptureOptions options;
  options.continuousTimeline = 1;
  ASSERT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(collector.Callback()), kCaptureOk);
  ASSERT_EQ(capture.SetLoopbackDefaultDevice(), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(sim::Engine().Unplug(sim::kSpeakersId));
  ASSERT_TRUE(sim::Engine().Unplug(sim::kHeadphonesId));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Silence goes on while there is no device.
  const size_t during = collector.Blocks();
  // Counted from after both devices are gone, so blocks delivered earlier cannot satisfy the wait.
  EXPECT_TRUE(collector.WaitForBlocks(during + 20));
  ASSERT_TRUE(sim::Engine().SetEndpointState(sim::kHeadphonesId, DEVICE_STATE_ACTIVE));
  ASSERT_NE(sim::Engine().Play(sim::kHeadphonesId, sim::Tone(1000)), sim::kNoPlayer);
  EXPECT_TRUE(Eventually([&] {
    const std::vector<int16_t> samples = collector.Samples();
    // The size check comes first because with fewer than 4800 frames the unsigned subtraction
    // would wrap. The window is the latest 100 ms, so the wait ends once the tone has replaced the
    // silence.
    return samples.size() > 9600 && FrequencyAt(samples, samples.size() / 2 - 4800) > 950;
  }));
  ASSERT_EQ(capture.StopLoopback(), kCaptureOk);
  LoopbackStatus status;
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackStopped);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(FollowDefaultTest, ACaptureOnAnIndexStillEndsWhenItsDeviceIsLost) {
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(441)), sim::kNoPlayer);
  ASSERT_EQ(StartCapture(capture, 0, 0, 0, &collector), kCaptureOk);
  // Makes sure the capture is running before its device goes away.
  ASSERT_TRUE(collector.WaitForBlocks(5));
  ASSERT_TRUE(sim::Engine().Unplug(sim::kSpeakersId));
  LoopbackStatus status;
  EXPECT_TRUE(Eventually([&] {
    return capture.GetLoopbackStatus(status) == kCaptureOk && status.state == kLoopbackDeviceLost;
  }));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
