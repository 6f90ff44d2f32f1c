// The continuous time line, block timestamps and the drift figure on the private server: a tone
// between 3 s silences, every block timed and placed, the frames keeping the server's time.
#include <cstdio>

#include "e2e/pulse/pulse_e2e_fixture.h"

namespace sonavel::test::pulse {
namespace {

using TimelineTest = PulseEndToEndTest;

struct TimedBlock {
  int frames;
  int64_t time;
  int64_t position;
  int64_t arrived;
};

TEST_F(TimelineTest, ToneBetweenSilencesKeepsTheServersTimeWithTimedBlocks) {
  std::mutex mutex;
  std::vector<TimedBlock> blocks;
  blocks.reserve(1200);
  std::vector<int16_t> samples;
  samples.reserve(16000 * 9);
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  const int index = DeviceIndex(capture, "sonavel_sink_a");
  ASSERT_GE(index, 0);
  CaptureOptions options;
  options.continuousTimeline = 1;
  options.timestamps = 1;
  ASSERT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackSampleRate(16000), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackChannels(1), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(
                [&](char* data, int length, int64_t time, int64_t position) -> long {
                  std::lock_guard<std::mutex> lock(mutex);
                  const auto* pcm = reinterpret_cast<const int16_t*>(data);
                  samples.insert(samples.end(), pcm, pcm + length / 2);
                  blocks.push_back({length / 2, time, position, Now100ns()});
                  return 0;
                }),
            kCaptureOk);
  ASSERT_EQ(capture.SetLoopbackDevice(index), kCaptureOk);
  const int64_t started = Now100ns();
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);

  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string wav = WriteToneWav("e2e-timeline", 1000.0, 0.5, 48000, 2, 0.5);
  Shell("paplay --device=sonavel_sink_a " + wav);
  std::remove(wav.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t stopping = Now100ns();
  ASSERT_EQ(capture.StopLoopback(), kCaptureOk);

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GT(blocks.size(), 100u);
  EXPECT_EQ(blocks.front().position, 0);
  int64_t delivered = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k].frames, 160) << k;
    delivered += blocks[k].frames;
    if (k == 0) {
      continue;
    }
    ASSERT_EQ(blocks[k].position, blocks[k - 1].position + blocks[k - 1].frames) << k;
    ASSERT_GT(blocks[k].time, blocks[k - 1].time) << k;
    // Times advance with the frames: the server's clock is the system's here.
    ASSERT_NEAR(static_cast<double>(blocks[k].time - blocks[0].time),
                static_cast<double>(blocks[k].position) * 1e7 / 16000, 300000.0)
        << k;
    ASSERT_LE(blocks[k].time, blocks[k].arrived) << k;
  }
  // The time since the start is all there, less what is in flight (latency, a block, the
  // converter's start).
  const double elapsedFrames = static_cast<double>(stopping - started) * 16000 / 1e7;
  EXPECT_LE(static_cast<double>(delivered), elapsedFrames + 320);
  EXPECT_GE(static_cast<double>(delivered), elapsedFrames - 0.1 * 16000);
  // The tone is there, after about 3 s of silence.
  const size_t onset = FirstLoudFrame(samples, 1, 2000);
  ASSERT_NE(onset, std::string::npos);
  EXPECT_GT(onset, 2.9 * 16000);

  LoopbackClockStatus clock;
  ASSERT_EQ(capture.GetLoopbackClockStatus(clock), kCaptureOk);
  EXPECT_GT(clock.measuredSeconds, 1.0);
  EXPECT_LT(std::fabs(clock.driftPpm), 2000.0) << clock.driftPpm;
  std::printf("server clock against the system's: %.1f ppm over %.1f s; %.3f s of silence added\n",
              clock.driftPpm, clock.measuredSeconds, clock.silenceAddedSeconds);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

}  // namespace
}  // namespace sonavel::test::pulse
