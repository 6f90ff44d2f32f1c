#include "platform/pulse/pulse_format.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace sonavel::platform::pulse {
namespace {

constexpr GUID kFloatSubFormat = {3, 0, 0x10, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

WAVEFORMATEXTENSIBLE Format(uint16_t tag, uint32_t rate, uint16_t channels, uint16_t bits) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = tag;
  format.Format.nChannels = channels;
  format.Format.nSamplesPerSec = rate;
  format.Format.wBitsPerSample = bits;
  format.Format.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * rate;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    format.Format.cbSize = 22;
    format.wValidBitsPerSample = bits;
    format.SubFormat = kFloatSubFormat;
  }
  return format;
}

struct FormatCase {
  const char* what;
  pa_sample_format_t device;
  WAVEFORMATEXTENSIBLE format;
  FormatCheck expected;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.what;
}

class PulseFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PulseFormatTest, AnswersAsTheSharedModeDoes) {
  const FormatCase& c = GetParam();
  const pa_sample_spec device{c.device, 44100, 2};
  pa_sample_spec spec{};
  EXPECT_EQ(CheckFormat(c.format.Format, device, &spec), c.expected) << c.what;
  if (c.expected == FormatCheck::kExact) {
    EXPECT_EQ(spec.rate, 44100u);
    EXPECT_EQ(spec.channels, 2u);
  }
}

WAVEFORMATEXTENSIBLE Misaligned() {
  WAVEFORMATEXTENSIBLE format = Format(WAVE_FORMAT_PCM, 44100, 2, 16);
  format.Format.nBlockAlign = 2;
  return format;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PulseFormatTest,
    ::testing::Values(
        FormatCase{"OwnRateAndChannels16Bit", PA_SAMPLE_S16LE,
                   Format(WAVE_FORMAT_PCM, 44100, 2, 16), FormatCheck::kExact},
        FormatCase{"Pcm16OnAFloatDevice", PA_SAMPLE_FLOAT32LE,
                   Format(WAVE_FORMAT_PCM, 44100, 2, 16), FormatCheck::kExact},
        FormatCase{"TheFloatMixFormat", PA_SAMPLE_FLOAT32LE,
                   Format(WAVE_FORMAT_EXTENSIBLE, 44100, 2, 32), FormatCheck::kExact},
        FormatCase{"FloatOnA16BitDevice", PA_SAMPLE_S16LE,
                   Format(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 32), FormatCheck::kClosest},
        FormatCase{"AnotherRate", PA_SAMPLE_S16LE, Format(WAVE_FORMAT_PCM, 48000, 2, 16),
                   FormatCheck::kClosest},
        FormatCase{"AnotherChannelCount", PA_SAMPLE_S16LE, Format(WAVE_FORMAT_PCM, 44100, 1, 16),
                   FormatCheck::kClosest},
        FormatCase{"InconsistentBlockSize", PA_SAMPLE_S16LE, Misaligned(), FormatCheck::kMalformed},
        FormatCase{"NoChannels", PA_SAMPLE_S16LE, Format(WAVE_FORMAT_PCM, 44100, 0, 16),
                   FormatCheck::kMalformed},
        FormatCase{"UnknownTag", PA_SAMPLE_S16LE, Format(0x55, 44100, 2, 16),
                   FormatCheck::kMalformed}),
    [](const ::testing::TestParamInfo<FormatCase>& param) {
      return std::string(param.param.what);
    });

TEST(PulseMixFormatTest, IsTheDevicesOwnSpec) {
  const pa_sample_spec floatDevice{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_channel_map stereo;
  Pulse().pa_channel_map_init_stereo(&stereo);
  WAVEFORMATEX* mix = NewMixFormat(floatDevice, stereo);
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(mix->nSamplesPerSec, 48000u);
  EXPECT_EQ(mix->nChannels, 2u);
  EXPECT_EQ(mix->wBitsPerSample, 32u);
  EXPECT_EQ(mix->nBlockAlign, 8u);
  EXPECT_EQ(mix->cbSize, 22u);
  const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix);
  EXPECT_EQ(extensible->dwChannelMask, 0x3u);
  EXPECT_EQ(extensible->SubFormat.data1, kFloatSubFormat.data1);
  pa_sample_spec spec{};
  EXPECT_EQ(CheckFormat(*mix, floatDevice, &spec), FormatCheck::kExact);
  EXPECT_EQ(spec.format, PA_SAMPLE_FLOAT32LE);
  CoTaskMemFree(mix);

  const pa_sample_spec monoDevice{PA_SAMPLE_S16LE, 16000, 1};
  pa_channel_map mono;
  Pulse().pa_channel_map_init_mono(&mono);
  mix = NewMixFormat(monoDevice, mono);
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(mix->cbSize, 0u);
  EXPECT_EQ(mix->nAvgBytesPerSec, 32000u);
  CoTaskMemFree(mix);

  WAVEFORMATEX* closest = NewClosestFormat(floatDevice);
  ASSERT_NE(closest, nullptr);
  EXPECT_EQ(closest->wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(closest->wBitsPerSample, 16u);
  EXPECT_EQ(closest->nSamplesPerSec, 48000u);
  EXPECT_EQ(closest->nChannels, 2u);
  CoTaskMemFree(closest);
}

}  // namespace
}  // namespace sonavel::platform::pulse
