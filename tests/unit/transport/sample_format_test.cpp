/*
 * Pins the exact arithmetic between 16-bit samples and floats, then the ratio, copy and failure
 * results of the rate converter. The two sample scales differ, 32768 going in and 32767 coming
 * out, so a round trip need not return the same value.
 */
#include "transport/sample_format.h"

#include <gtest/gtest.h>

#include "transport/sample_rate_converter.h"

namespace sonavel {
namespace {

TEST(SampleFormatTest, FloatToPcm16ScalesBy32767ClipsAndTruncates) {
  // Truncation is toward zero: -0.99999 * 32767 is about -32766.67 and gives -32766. -1.00002
  // gives about -32767.66, still inside the 16-bit range, so it truncates to -32767; only values
  // such as -1.2 reach the clip at -32768.
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32767}, {1.5f, 32767}, {-1.2f, -32768}, {-0.99999f, -32766}, {-1.0f, -32767},
      {0.0f, 0},     {0.5f, 16383}, {-0.5f, -16383}, {1e-5f, 0},          {-1.00002f, -32767},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToPcm16(c.in), c.out) << c.in;
  }
}

TEST(SampleFormatTest, Pcm16ToFloatDividesBy32768) {
  // Exact comparison works because dividing by a power of two loses nothing in a float.
  EXPECT_EQ(Pcm16ToFloat(-32768), -1.0f);
  EXPECT_EQ(Pcm16ToFloat(16384), 0.5f);
  EXPECT_EQ(Pcm16ToFloat(1), 3.0517578125e-05f);
  // Asymmetric on purpose: full-scale negative comes back one step smaller.
  EXPECT_EQ(FloatToPcm16(Pcm16ToFloat(-32768)), -32767);
}

// The exact quotient of the integer rates: 1/3 is not the float 0.33333334.
TEST(SampleRateConverterTest, RatioIsTheExactQuotientOfTheRates) {
  // The ratio is output rate over input rate, so downsampling gives less than 1.
  EXPECT_EQ(SampleRateConverter::Ratio(48000, 16000), 1.0 / 3.0);
  EXPECT_NE(SampleRateConverter::Ratio(48000, 16000), static_cast<double>(1.0f / 3.0f));
  EXPECT_EQ(SampleRateConverter::Ratio(44100, 48000), 48000.0 / 44100.0);
}

TEST(SampleRateConverterTest, EqualRatesCopy) {
  SampleRateConverter converter(1);
  ASSERT_TRUE(converter.IsReady());
  const float in[3] = {0.25f, -0.5f, 1.0f};
  float out[3] = {};
  uint32_t frames = 0;
  EXPECT_EQ(converter.Convert(in, out, 3, 3, 48000, 48000, frames), 0);
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(out[1], -0.5f);
}

TEST(SampleRateConverterTest, ConversionErrorGeneratesNothing) {
  SampleRateConverter converter(1);
  float in[480] = {};
  float out[480] = {};
  uint32_t frames = 0;
  EXPECT_EQ(converter.Convert(in, out, 480, 480, 48000, 16000, frames), 0);
  // A stale nonzero count shows that the failing call itself writes the zero.
  frames = 99;
  EXPECT_NE(converter.Convert(in, out, 480, 480, 384000, 1000, frames), 0);  // ratio 1/384
  EXPECT_EQ(frames, 0u);
}

}  // namespace
}  // namespace sonavel
