// Ten seconds of capture: every frame the sink played arrives, once and in order.
#include <cstdio>

#include "e2e/pulse/pulse_e2e_fixture.h"

namespace sonavel::test::pulse {
namespace {

// The default latency, and a long one: the server then sends 250 ms fragments and the capture
// thread polls every 125 ms, reading every packet that is waiting.
class ContinuityTest : public PulseEndToEndTest, public ::testing::WithParamInterface<uint32_t> {};

// The largest deviation, in samples, of one channel from the recurrence every sine obeys,
// x[n+1] = 2 cos(w) x[n] - x[n-1]. A lost or repeated block breaks it at the block's edge
// (997 Hz: a block is no whole number of periods, so a lost one cannot hide).
double LargestSineBreak(const std::vector<int16_t>& samples, int channels, double frequency,
                        int rate) {
  const double twoCos = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
  double largest = 0.0;
  const size_t frames = samples.size() / channels;
  for (size_t n = 1; n + 1 < frames; ++n) {
    const double predicted = twoCos * samples[n * channels] - samples[(n - 1) * channels];
    largest = std::max(largest, std::fabs(samples[(n + 1) * channels] - predicted));
  }
  return largest;
}

TEST_P(ContinuityTest, TenSecondsArriveWithoutAGap) {
  const uint32_t latencyMs = GetParam();
  constexpr double kFrequency = 997.0;
  constexpr double kAmplitude = 0.5;
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(
      StartCapture(capture, "sonavel_sink_a", 0, 0, &collector, kConverterSincFastest, latencyMs),
      kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(5));
  const std::string wav = WriteToneWav("e2e-continuity", kFrequency, kAmplitude, 48000, 2, 11.5);
  std::thread paplay([&] { Shell("paplay --device=sonavel_sink_a " + wav); });

  // Ten seconds from the first block that carries the tone.
  ASSERT_TRUE(Eventually(
      [&] { return FirstLoudFrame(collector.Samples(), 2, 1000) != std::string::npos; }, 5000));
  const size_t first = collector.Blocks();
  ASSERT_TRUE(collector.WaitForBlocks(first + 1000, 12000));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  paplay.join();
  std::remove(wav.c_str());

  // The device's own format: 48 kHz stereo, 10 ms blocks.
  const std::vector<Clock::time_point> arrivals = collector.Arrivals();
  const std::vector<int16_t> samples = collector.Samples();
  const size_t last = first + 999;
  ASSERT_LT(last, arrivals.size());
  const double elapsed =
      std::chrono::duration<double>(arrivals[last] - arrivals[first]).count() + 0.010;
  const double frames = 1000.0 * 480;
  // Blocks come in bursts with a long latency: the first and the last may each be early or late
  // by up to a poll.
  EXPECT_NEAR(frames, elapsed * 48000, elapsed * 48000 * 0.01 + latencyMs * 48.0)
      << "frames delivered against the time they took";

  const std::vector<int16_t> tone = Slice(samples, 2, first * 480 + 4800, 990 * 480);
  // Quantisation and the server's conversions leave a few samples of noise; a break leaves
  // thousands.
  EXPECT_LT(LargestSineBreak(tone, 2, kFrequency, 48000), 200.0);
}

INSTANTIATE_TEST_SUITE_P(Latencies, ContinuityTest, ::testing::Values(0u, 250u),
                         [](const ::testing::TestParamInfo<uint32_t>& latency) {
                           return latency.param == 0
                                      ? std::string("DefaultLatency")
                                      : "Latency" + std::to_string(latency.param) + "ms";
                         });

}  // namespace
}  // namespace sonavel::test::pulse
