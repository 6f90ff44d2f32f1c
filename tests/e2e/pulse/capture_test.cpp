// A tone that another client, or Sonavel's own render stream, plays on the second sink comes
// back through the facade at the rate and channel count the host asked for.
#include <cstdio>

#include "e2e/pulse/pulse_e2e_fixture.h"

namespace sonavel::test::pulse {
namespace {

constexpr double kFrequency = 1000.0;
constexpr double kAmplitude = 0.5;
const char* const kSink = "sonavel_sink_b";  // 44.1 kHz stereo: every wanted format converts

enum class Source { kPaplay, kRenderStream };

struct CaptureCase {
  const char* name;
  Source source;
  int rate;      // 0: as the device delivers
  int channels;  // 0: as the device delivers
  CaptureConverter converter = kConverterSincFastest;
};

void PrintTo(const CaptureCase& c, std::ostream* out) {
  *out << c.name;
}

class ToneCaptureTest : public PulseEndToEndTest,
                        public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(ToneCaptureTest, ArrivesAtTheWantedFormatWithItsFrequencyAndLevel) {
  const CaptureCase& c = GetParam();
  const int rate = c.rate != 0 ? c.rate : 44100;
  const int channels = c.channels != 0 ? c.channels : 2;
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(StartCapture(capture, kSink, c.rate, c.channels, &collector, c.converter), kCaptureOk);
  // Blocks flow before anything plays (the sink's monitor records its silence).
  ASSERT_TRUE(collector.WaitForBlocks(5));

  std::thread paplay;
  std::string wav;
  ModulePlayer player(kFrequency, kAmplitude);
  if (c.source == Source::kPaplay) {
    wav = WriteToneWav("e2e-tone", kFrequency, kAmplitude, 48000, 2, 2.5);
    paplay = std::thread(
        [&] { Shell("paplay --latency-msec=20 --device=" + std::string(kSink) + " " + wav); });
  } else {
    ASSERT_TRUE(player.Start(1));  // the second output device
  }
  const size_t before = collector.Blocks();
  EXPECT_TRUE(collector.WaitForBlocks(before + 200, 6000));
  if (paplay.joinable()) {
    paplay.join();
    std::remove(wav.c_str());
  }
  player.Stop();
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);

  // Exactly 10 ms blocks from the first one on, converted or not.
  const std::vector<int> lengths = collector.Lengths();
  const int frameBytes = channels * 2;
  const int nominal = rate / 100 * frameBytes;
  for (size_t i = 0; i < lengths.size(); ++i) {
    ASSERT_EQ(lengths[i], nominal) << "block " << i;
  }
  const std::vector<int16_t> samples = collector.Samples();
  const size_t onset = FirstLoudFrame(samples, channels, 1000);
  ASSERT_NE(onset, std::string::npos) << "the tone never arrived";
  const std::vector<int16_t> steady = Slice(samples, channels, onset + rate / 5, rate);
  ASSERT_EQ(steady.size(), static_cast<size_t>(rate * channels)) << "less than a second";
  for (int channel = 0; channel < channels; ++channel) {
    const ToneMeasure measure = MeasureTone(steady, channels, channel, rate);
    EXPECT_NEAR(measure.frequency, kFrequency, kFrequency * 0.005) << "channel " << channel;
    EXPECT_NEAR(measure.rmsDbfs, SineRmsDbfs(kAmplitude), 1.0) << "channel " << channel;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ToneCaptureTest,
    ::testing::Values(CaptureCase{"Paplay48kStereo", Source::kPaplay, 48000, 2},
                      CaptureCase{"Paplay16kMono", Source::kPaplay, 16000, 1},
                      CaptureCase{"Paplay16kMonoSoxr", Source::kPaplay, 16000, 1, kConverterSoxr},
                      CaptureCase{"PaplaySinkFormat", Source::kPaplay, 0, 0},
                      CaptureCase{"RenderStream48kStereo", Source::kRenderStream, 48000, 2},
                      CaptureCase{"RenderStream16kMono", Source::kRenderStream, 16000, 1},
                      CaptureCase{"RenderStreamSinkFormat", Source::kRenderStream, 0, 0}),
    [](const ::testing::TestParamInfo<CaptureCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace sonavel::test::pulse
