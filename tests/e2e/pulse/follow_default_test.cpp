// A capture on the server's default sink follows it: `pactl set-default-sink` and the unloading
// of the followed sink move it, to the same callback, counted.
#include <cstdio>
#include <cstdlib>

#include "e2e/pulse/pulse_e2e_fixture.h"

namespace sonavel::test::pulse {
namespace {

class FollowDefaultTest : public PulseEndToEndTest {
 protected:
  void TearDown() override {
    if (OnPrivateServer()) {
      Shell("pactl set-default-sink sonavel_sink_a");  // the other tests expect it
    }
    PulseEndToEndTest::TearDown();
  }
};

// The tone's frequency over the last 100 ms of a mono 48 kHz stream, by its zero crossings.
double RecentFrequency(const std::vector<int16_t>& mono) {
  if (mono.size() < 4800) {
    return 0.0;
  }
  int crossings = 0;
  for (size_t i = mono.size() - 4799; i < mono.size(); ++i) {
    crossings += (mono[i - 1] < 0) != (mono[i] < 0) ? 1 : 0;
  }
  return crossings * 10.0 / 2.0;
}

TEST_F(FollowDefaultTest, SetDefaultSinkAndUnloadingTheSinkMoveTheCapture) {
  const std::string wav = WriteToneWav("e2e-follow", 1000.0, 0.5, 44100, 2, 8.0);
  std::thread toneOnB([&] { Shell("paplay --device=sonavel_sink_b " + wav); });

  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  CaptureOptions options;
  options.continuousTimeline = 1;
  ASSERT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackSampleRate(48000), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackChannels(1), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(collector.Callback()), kCaptureOk);
  ASSERT_EQ(capture.SetLoopbackDefaultDevice(), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(50));
  EXPECT_LT(RecentFrequency(collector.Samples()), 100.0) << "sink A plays nothing";

  const Clock::time_point switched = Clock::now();
  Shell("pactl set-default-sink sonavel_sink_b");
  LoopbackClockStatus clock;
  EXPECT_TRUE(Eventually([&] {
    return capture.GetLoopbackClockStatus(clock) == kCaptureOk && clock.defaultDeviceSwitches >= 1;
  }));
  EXPECT_LT(MillisecondsSince(switched), 1000.0) << "moved to the new default";
  // Then sink B's tone arrives. PulseAudio's null sink renders in chunks as long as its
  // streams' latency allows (paplay asks for a long one), so its monitor's first data may take
  // more than a second; PipeWire's comes at once.
  EXPECT_TRUE(Eventually(
      [&] { return std::fabs(RecentFrequency(collector.Samples()) - 1000) < 50; }, 4000));

  // A sink of its own, made the default, then unloaded: the server's next default takes over.
  const std::string module = Shell(
      "pactl load-module module-null-sink sink_name=sonavel_sink_follow "
      "sink_properties=device.description=Follow");
  ASSERT_FALSE(module.empty());
  Shell("pactl set-default-sink sonavel_sink_follow");
  EXPECT_TRUE(Eventually([&] {
    return capture.GetLoopbackClockStatus(clock) == kCaptureOk && clock.defaultDeviceSwitches >= 2;
  }));
  Shell("pactl unload-module " + module);
  EXPECT_TRUE(Eventually([&] {
    return capture.GetLoopbackClockStatus(clock) == kCaptureOk && clock.defaultDeviceSwitches >= 3;
  }));
  const size_t after = collector.Blocks();
  EXPECT_TRUE(collector.WaitForBlocks(after + 30)) << "the capture goes on after the unload";
  LoopbackStatus status;
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackCapturing);

  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  for (const int length : collector.Lengths()) {
    ASSERT_EQ(length, 960);
  }
  toneOnB.join();
  std::remove(wav.c_str());
}

}  // namespace
}  // namespace sonavel::test::pulse
