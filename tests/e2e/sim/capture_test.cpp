// What the host receives for what an output device plays, in the device's format and converted.
#include <cmath>
#include <string>
#include <vector>

#include "e2e/sim/signal_analysis.h"
#include "e2e/sim/sim_fixture.h"

namespace sonavel {
namespace e2e {
namespace {

using CaptureTest = SimEndToEndTest;

// Index of the frame whose left (and right) samples start `wanted` inside `played`; -1 if none.
long FindFrame(const std::vector<int16_t>& played, const std::vector<int16_t>& wanted,
               int channels) {
  for (size_t frame = 0; frame * channels + channels <= played.size(); ++frame) {
    bool same = true;
    for (int c = 0; c < channels && same; ++c) {
      same = played[frame * channels + c] == wanted[c];
    }
    if (same) {
      return static_cast<long>(frame);
    }
  }
  return -1;
}

struct BitExactCase {
  const char* name;
  uint32_t rate;  // the endpoint's only format and mix format
  uint16_t channels;
  int askChannels;  // what the host asks for (0: as delivered)
  int expectedBlockBytes;
};

class BitExactCaptureTest : public SimEndToEndTest,
                            public ::testing::WithParamInterface<BitExactCase> {};

// The played sequence, with its channels mapped as the host asked (mono is the mean of the
// channels), arrives unchanged.
TEST_P(BitExactCaptureTest, PlayedSequenceArrivesUnchangedIn10MsBlocks) {
  const BitExactCase& c = GetParam();
  sim::EndpointConfig endpoint;
  endpoint.id = "{0.0.0.00000000}.{under-test}";
  endpoint.friendlyName = "Endpoint Under Test";
  endpoint.supportedFormats = {{c.rate, c.channels}};
  endpoint.mixFormat.sampleRate = c.rate;
  endpoint.mixFormat.channels = c.channels;
  ASSERT_TRUE(sim::Engine().AddEndpoint(endpoint));  // index 2, after speakers and headphones

  // Distinct values on each channel, so that a swapped or lost channel shows.
  const uint32_t frames = 2 * c.rate;
  std::vector<int16_t> played(size_t{frames} * c.channels);
  for (uint32_t n = 0; n < frames; ++n) {
    for (uint16_t ch = 0; ch < c.channels; ++ch) {
      played[n * c.channels + ch] = static_cast<int16_t>(n * 7 + ch * 20011 - 30000);
    }
  }
  ASSERT_NE(sim::Engine().Play(endpoint.id, sim::PcmVector(played, c.rate, c.channels)),
            sim::kNoPlayer);

  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(StartCapture(capture, 2, static_cast<int>(c.rate), c.askChannels, &collector),
            kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(50));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);

  for (const int length : collector.Lengths()) {
    ASSERT_EQ(length, c.expectedBlockBytes);
  }
  const int outChannels = c.askChannels == 0 ? c.channels : c.askChannels;
  // What the host should get for each played frame.
  std::vector<int16_t> expected;
  for (uint32_t n = 0; n < frames; ++n) {
    for (int ch = 0; ch < outChannels; ++ch) {
      // Stereo to mono is the mean of the two; mono to stereo copies it to both.
      if (outChannels == 1 && c.channels == 2) {
        expected.push_back(static_cast<int16_t>((played[n * 2] + played[n * 2 + 1]) / 2));
      } else {
        expected.push_back(played[n * c.channels + (c.channels == 1 ? 0 : ch)]);
      }
    }
  }
  const std::vector<int16_t> received = collector.Samples();
  ASSERT_GE(received.size(), static_cast<size_t>(outChannels));
  const std::vector<int16_t> firstFrame(received.begin(), received.begin() + outChannels);
  const long start = FindFrame(expected, firstFrame, outChannels);
  ASSERT_GE(start, 0) << "the first frame received was never played";
  ASSERT_LE(start * outChannels + received.size(), expected.size());
  EXPECT_TRUE(std::equal(received.begin(), received.end(), expected.begin() + start * outChannels))
      << "the captured frames differ from the played ones";
  EXPECT_TRUE(collector.TimesWereZero());
}

INSTANTIATE_TEST_SUITE_P(Formats, BitExactCaptureTest,
                         ::testing::Values(BitExactCase{"Stereo48k", 48000, 2, 2, 1920},
                                           BitExactCase{"StereoToMono", 48000, 2, 1, 960},
                                           BitExactCase{"MonoToStereo", 48000, 1, 2, 1920},
                                           BitExactCase{"OnlyStereo44k1", 44100, 2, 0, 1764}),
                         [](const ::testing::TestParamInfo<BitExactCase>& caseInfo) {
                           return caseInfo.param.name;
                         });

TEST_F(CaptureTest, DeviceFormatIsAdoptedAndReadBack) {
  ASSERT_NE(sim::Engine().Play(sim::kHeadphonesId, sim::Tone(440)), sim::kNoPlayer);
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(StartCapture(capture, 1, 0, 0, &collector), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(2));
  int rate = 0;
  int channels = 0;
  int bits = 0;
  EXPECT_EQ(capture.GetLoopBackSampleRate(rate), kCaptureOk);
  EXPECT_EQ(capture.GetLoopBackChannels(channels), kCaptureOk);
  EXPECT_EQ(capture.GetLoopBackSampleDepth(bits), kCaptureOk);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  EXPECT_EQ(collector.Lengths().front(), 1920);
}

class ResampledCaptureTest : public SimEndToEndTest,
                             public ::testing::WithParamInterface<CaptureConverter> {};

// A tone on the left and silence on the right of the 48 kHz stereo speakers, captured as 16 kHz
// mono with either converter: 160-frame blocks from the first one on, the tone at its frequency
// and at half its level (mono is the mean of the channels).
TEST_P(ResampledCaptureTest, ToneKeepsItsFrequencyAndTheMixItsLevel) {
  const double amplitude = 0.5;
  std::vector<int16_t> leftOnly(2 * 48000);  // one second, looped: 1000 whole periods
  for (size_t f = 0; f < 48000; ++f) {
    leftOnly[2 * f] = static_cast<int16_t>(
        std::lround(amplitude * 32767 * std::sin(2 * M_PI * 1000.0 * f / 48000.0)));
  }
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::PcmVector(leftOnly, 48000, 2, true)),
            sim::kNoPlayer);
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(StartCapture(capture, 0, 16000, 1, &collector, GetParam()), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(60));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);

  for (int length : collector.Lengths()) {
    ASSERT_EQ(length, 2 * 160);
  }
  std::vector<double> tone = Channel(collector.Samples(), 1, 0);
  // Past the converter's start-up.
  tone.erase(tone.begin(), tone.begin() + 1600);
  ASSERT_GE(tone.size(), 6400u);
  EXPECT_NEAR(ToneFrequency(tone, 16000), 1000, 10);
  EXPECT_NEAR(RmsDbfs(tone), 20 * std::log10(amplitude / 2 / std::sqrt(2.0)), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Converters, ResampledCaptureTest,
                         ::testing::Values(kConverterSincFastest, kConverterSoxr),
                         [](const ::testing::TestParamInfo<CaptureConverter>& test) {
                           return std::string(test.param == kConverterSoxr ? "Soxr"
                                                                           : "SincFastest");
                         });

}  // namespace
}  // namespace e2e
}  // namespace sonavel
