// Converted captures against a reference computed here, and the 10 ms block sizes of every path,
// for both converters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "transport/audio_process_transport.h"
#include "unit/transport/pcm_blocks.h"
#include "unit/transport/signal_reference.h"

namespace sonavel {
namespace {

using test::Deliver;
using test::Deliveries;
using test::ToneBlock;

// Becomes part of the generated test names, which allow no spaces or punctuation.
const char* ConverterName(CaptureConverter converter) {
  return converter == kConverterSoxr ? "Soxr" : "SincFastest";
}

// A device signal whose channels differ: 1 kHz on the left, 2.5 kHz on the right (both inside
// 0-4 kHz, the band compared at 16 kHz), in 10 ms device blocks.
std::vector<std::vector<int16_t>> TwoToneBlocks(uint32_t deviceRate, int seconds) {
  std::vector<std::vector<int16_t>> blocks;
  const uint32_t frames = deviceRate / 100;
  for (int b = 0; b < 100 * seconds; ++b) {
    // The start frame carries on from block to block, so each tone is continuous over the whole
    // capture. A restart at every block would add clicks that count as noise.
    blocks.push_back(ToneBlock(frames, deviceRate, {1000.0, 2500.0}, 0.4, uint64_t{frames} * b));
  }
  return blocks;
}

struct QualityCase {
  const char* name;
  uint32_t deviceRate;
  int rate;
  int channels;
};

void PrintTo(const QualityCase& c, std::ostream* os) {
  *os << c.name;
}

class ConversionQualityTest
    : public ::testing::TestWithParam<std::tuple<CaptureConverter, QualityCase>> {};

// Each delivered channel against libsamplerate's best converter, fed the exact ratio, run on
// what that channel must carry: its own device channel for stereo, the channels' mean for mono.
TEST_P(ConversionQualityTest, EachChannelMatchesABestQualityReferenceInBand) {
  const CaptureConverter converter = std::get<0>(GetParam());
  const QualityCase& c = std::get<1>(GetParam());
  AudioProcessTransport transport;
  transport.SetConverter(converter);
  transport.SetSampleRate(c.rate);
  transport.SetChannels(c.channels);
  Deliveries got;
  transport.SetCallback(got.Callback());
  const auto blocks = TwoToneBlocks(c.deviceRate, 5);
  // Collects the whole device signal, since the reference is converted in one piece while the
  // transport gets it block by block.
  std::vector<int16_t> device;
  for (const auto& block : blocks) {
    Deliver(transport, block, 2, c.deviceRate);
    device.insert(device.end(), block.begin(), block.end());
  }
  const std::vector<int16_t> stream = got.Stream();
  // Counted in output frames and asked for after the deliveries, when the converter is in use.
  const size_t delay = transport.ConverterDelayFrames();
  const size_t delivered = stream.size() / c.channels;
  // Ensures more than one second to compare, and also that the unsigned delivered - delay below
  // cannot wrap around.
  ASSERT_GT(delivered, delay + static_cast<size_t>(c.rate));

  for (int ch = 0; ch < c.channels; ++ch) {
    SCOPED_TRACE(ch);
    // The -1 selects the mean of the two channels for mono; for stereo, ch picks the device
    // channel that this output channel must carry.
    const auto reference = test::BestQualityReference(
        test::ChannelAsFloat(device, 2, c.channels == 1 ? -1 : ch), c.deviceRate, c.rate);
    std::vector<int16_t> channel(delivered);
    for (size_t i = 0; i < delivered; ++i) {
      channel[i] = stream[i * c.channels + ch];
    }
    // After the first 100 ms, up to what was delivered.
    const size_t to = std::min(reference.size(), delivered - delay);
    const double snr =
        test::InBandSnrDb(reference, channel, delay, c.rate / 10, to, 4000.0 / c.rate);
    // 80 dB means that the error's amplitude is at most one ten-thousandth of the signal's.
    EXPECT_GE(snr, 80.0);
    RecordProperty("snr_db_channel_" + std::to_string(ch), std::to_string(snr));
  }
}

// Each of the four conversions runs with both converters, under names such as
// Soxr_From48kTo16kMono.
INSTANTIATE_TEST_SUITE_P(
    Transport, ConversionQualityTest,
    ::testing::Combine(::testing::Values(kConverterSincFastest, kConverterSoxr),
                       ::testing::Values(QualityCase{"From48kTo16kMono", 48000, 16000, 1},
                                         QualityCase{"From441kTo16kMono", 44100, 16000, 1},
                                         QualityCase{"From48kTo16kStereo", 48000, 16000, 2},
                                         QualityCase{"From441kTo48kStereo", 44100, 48000, 2})),
    [](const ::testing::TestParamInfo<ConversionQualityTest::ParamType>& test) {
      return std::string(ConverterName(std::get<0>(test.param))) + "_" +
             std::get<1>(test.param).name;
    });

struct BlockCase {
  uint32_t deviceRate;
  int rate;
  uint8_t deviceChannels;
  int channels;
};

// The int conversion matters: a uint8_t would be streamed as a character, not as a number.
void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << c.deviceRate << "->" << c.rate << " " << int{c.deviceChannels} << "->" << c.channels;
}

class ExactBlocksTest : public ::testing::TestWithParam<std::tuple<CaptureConverter, BlockCase>> {};

// Block k holds floor((k + 1) R / 100) - floor(k R / 100) frames from the first block on. A device
// with 10 ms blocks gets exactly one block back for each of its own, so the frames delivered
// are the ideal count at every block; a device whose blocks are not 10 ms (22050 Hz gives 220
// frames) stays within one block of it.
TEST_P(ExactBlocksTest, EveryBlockIsTenMilliseconds) {
  const CaptureConverter converter = std::get<0>(GetParam());
  const BlockCase& c = std::get<1>(GetParam());
  AudioProcessTransport transport;
  transport.SetConverter(converter);
  transport.SetSampleRate(c.rate);
  transport.SetChannels(c.channels);
  std::vector<int> lengths;
  transport.SetCallback([&](char*, int length, int64_t, int64_t) -> long {
    lengths.push_back(length);
    return 0;
  });
  const uint32_t frames = c.deviceRate / 100;
  // False where the division dropped a remainder: 22050 / 100 is 220, and 220 * 100 is 22000. Such
  // a device falls slightly short of 10 ms per block.
  const bool tenMsDeviceBlocks = frames * 100 == c.deviceRate;
  const int bytesPerFrame = 2 * c.channels;
  uint64_t input = 0;
  uint64_t delivered = 0;
  // Lives across device blocks, so each callback length is checked once and its index is the
  // output block number k.
  size_t checked = 0;
  for (int b = 0; b < 300; ++b) {
    Deliver(
        transport,
        ToneBlock(frames, c.deviceRate, std::vector<double>(c.deviceChannels, 440.0), 0.5, input),
        c.deviceChannels, c.deviceRate);
    input += frames;
    for (; checked < lengths.size(); ++checked) {
      const uint64_t k = checked;
      // Taking the difference of two rounded-down totals spreads the fraction without drift: at
      // 11025 Hz the blocks hold 110, 110, 110 and 111 frames, 441 in all for 40 ms.
      const auto expected = static_cast<int>((k + 1) * c.rate / 100 - k * c.rate / 100);
      ASSERT_EQ(lengths[checked], expected * bytesPerFrame) << "block " << k;
      delivered += static_cast<uint64_t>(expected);
    }
    if (b == 0) {
      // Converts the delay from output frames to milliseconds for the test report; nothing is
      // asserted about it.
      RecordProperty("converter_delay_ms",
                     std::to_string(1000.0 * transport.ConverterDelayFrames() / c.rate));
    }
    // Frames that the input so far is worth at the output rate, rounded down: 480 frames at 48000
    // Hz are 110 at 11025 Hz.
    const uint64_t due = input * c.rate / c.deviceRate;
    if (tenMsDeviceBlocks) {
      // Holds from the first device block on, so the converter's delay must not show up as a
      // missing block at the start.
      ASSERT_EQ(lengths.size(), static_cast<size_t>(b + 1)) << "device block " << b;
      ASSERT_EQ(delivered, due) << "device block " << b;
    } else {
      // Checked first because the subtraction below is unsigned and would wrap if too much had
      // been delivered.
      ASSERT_LE(delivered, due);
      // One block can hold rate / 100 + 1 frames when the rate is no multiple of 100. For 22050 to
      // 16000 the first 220 frames make 159 due, not yet a block of 160, and 159 is below 161.
      ASSERT_LT(due - delivered, static_cast<uint64_t>(c.rate / 100 + 1)) << "device block " << b;
    }
  }
}

// The rates include some that are no multiple of 100, such as 1001 and 383999, and equal rates on
// both sides, where only the block size or the channel count can change.
INSTANTIATE_TEST_SUITE_P(
    Transport, ExactBlocksTest,
    ::testing::Combine(
        ::testing::Values(kConverterSincFastest, kConverterSoxr),
        ::testing::Values(BlockCase{44100, 16000, 2, 1}, BlockCase{48000, 44100, 2, 2},
                          BlockCase{44100, 22050, 2, 2}, BlockCase{8000, 48000, 1, 2},
                          BlockCase{48000, 16000, 2, 2}, BlockCase{48000, 11025, 2, 1},
                          BlockCase{44100, 48000, 2, 2}, BlockCase{96000, 8000, 2, 1},
                          BlockCase{16000, 48000, 1, 1}, BlockCase{48000, 1001, 2, 1},
                          BlockCase{48000, 383999, 2, 2}, BlockCase{22050, 16000, 2, 1},
                          BlockCase{11025, 44100, 1, 2}, BlockCase{22050, 22050, 2, 2},
                          BlockCase{22050, 22050, 2, 1}, BlockCase{44100, 44100, 2, 2})),
    [](const ::testing::TestParamInfo<ExactBlocksTest::ParamType>& test) {
      const BlockCase& c = std::get<1>(test.param);
      // Yields names such as Soxr_44100x2_To_16000x1.
      return std::string(ConverterName(std::get<0>(test.param))) + "_" +
             std::to_string(c.deviceRate) + "x" + std::to_string(c.deviceChannels) + "_To_" +
             std::to_string(c.rate) + "x" + std::to_string(c.channels);
    });

// Rates beyond libsamplerate's 1/256..256 are soxr's alone.
TEST(ExactBlocksTest, SoxrConvertsTheFacadesWidestRatios) {
  // The ratios are 1/384 and 384.
  for (const auto& pair : {std::pair<uint32_t, int>{384000, 1000}, {1000, 384000}}) {
    SCOPED_TRACE(pair.first);
    AudioProcessTransport transport;
    transport.SetConverter(kConverterSoxr);
    transport.SetSampleRate(pair.second);
    transport.SetChannels(1);
    std::vector<int> lengths;
    transport.SetCallback([&](char*, int length, int64_t, int64_t) -> long {
      lengths.push_back(length);
      return 0;
    });
    const uint32_t frames = pair.first / 100;
    for (int b = 0; b < 50; ++b) {
      // 100 Hz stays below half of the 1000 Hz rate, so the tone can be represented on both sides
      // of either conversion.
      Deliver(transport, ToneBlock(frames, pair.first, {100.0}, 0.5, uint64_t{frames} * b), 1,
              pair.first);
    }
    // 50 device blocks of 10 ms must give 50 output blocks, even where 3840 input frames shrink to
    // 10.
    ASSERT_EQ(lengths.size(), 50u);
    for (int length : lengths) {
      // Mono at 2 bytes per frame: 20 bytes at 1000 Hz and 7680 at 384000 Hz.
      ASSERT_EQ(length, pair.second / 100 * 2);
    }
  }
}

}  // namespace
}  // namespace sonavel
