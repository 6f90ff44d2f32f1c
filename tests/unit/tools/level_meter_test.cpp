/*
 * Checks the level figures for 16-bit audio against values worked out independently. A meter takes
 * samples through Add, joins another meter through Merge and starts anew with Reset; peak, RMS and
 * sample count are read from it. The last tests cover text: a level with one decimal, a bar of
 * fixed width, and result codes with their names.
 */
#include "sonavel-capture/level_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <sonavel/sonavel.h>
#include "sonavel-capture/result_names.h"

namespace sonavel_capture {
namespace {

TEST(LevelMeterTest, PeakAndRmsRelativeToFullScale) {
  LevelMeter meter;
  // An empty meter has no level, which reads as infinite instead of failing.
  EXPECT_TRUE(std::isinf(meter.PeakDbfs()));
  EXPECT_TRUE(std::isinf(meter.RmsDbfs()));

  const std::vector<int16_t> square = {-32768, 32767, -32768, 32767};
  meter.Add(square.data(), square.size());
  EXPECT_NEAR(meter.PeakDbfs(), 0.0, 0.01);
  EXPECT_NEAR(meter.RmsDbfs(), 0.0, 0.01);

  meter.Reset();
  // A tenth of a second holds 100 whole periods of 48 samples, so the peak falls on a sample:
  // 16384 / 32768 is -6.02 dBFS, and the RMS of a sine lies 3.01 dB lower.
  std::vector<int16_t> sine(4800);
  for (size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<int16_t>(
        std::lround(16384 * std::sin(2 * 3.14159265358979 * 1000 * i / 48000.0)));
  }
  meter.Add(sine.data(), sine.size());
  EXPECT_NEAR(meter.PeakDbfs(), -6.02, 0.05);
  EXPECT_NEAR(meter.RmsDbfs(), -9.03, 0.05);
  EXPECT_EQ(meter.Samples(), sine.size());
}

TEST(LevelMeterTest, AnyLengthAndSplitMatchTheDirectSums) {
  // Lengths around the meter's runs, full-scale negative samples (the largest square) among
  // them; a meter merged from two halves reads as one that saw them all.
  for (const size_t length :
       {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{95}, size_t{1000}, size_t{65537}}) {
    std::vector<int16_t> samples(length);
    double squares = 0;
    int32_t peak = 0;
    for (size_t i = 0; i < length; ++i) {
      // The difference is unsigned and wraps when the remainder is below 30000; the cast brings it
      // back as a negative sample, so i = 0 gives -30000.
      samples[i] = i % 7 == 3 ? int16_t{-32768} : static_cast<int16_t>((i * 7919) % 60001 - 30000);
      squares += static_cast<double>(samples[i]) * samples[i];
      peak = std::max(peak, std::abs(static_cast<int32_t>(samples[i])));
    }
    const double peakDbfs = 20 * std::log10(peak / 32768.0);
    const double rmsDbfs =
        20 * std::log10(std::sqrt(squares / static_cast<double>(length)) / 32768.0);
    LevelMeter whole;
    whole.Add(samples.data(), length);
    EXPECT_DOUBLE_EQ(whole.PeakDbfs(), peakDbfs) << length;
    EXPECT_NEAR(whole.RmsDbfs(), rmsDbfs, 1e-9) << length;
    EXPECT_EQ(whole.Samples(), length);

    LevelMeter first;
    LevelMeter second;
    // For length 1 this part is empty, so Merge is also tried on a meter without samples.
    first.Add(samples.data(), length / 3);
    second.Add(samples.data() + length / 3, length - length / 3);
    first.Merge(second);
    EXPECT_DOUBLE_EQ(first.PeakDbfs(), peakDbfs) << length;
    EXPECT_NEAR(first.RmsDbfs(), rmsDbfs, 1e-9) << length;
    EXPECT_EQ(first.Samples(), length);
  }
}

TEST(LevelMeterTest, TextAndBar) {
  EXPECT_EQ(FormatDbfs(-12.345), "-12.3 dBFS");
  EXPECT_EQ(FormatDbfs(-INFINITY), "-inf dBFS");
  EXPECT_EQ(LevelBar(-INFINITY, 10), "----------");
  EXPECT_EQ(LevelBar(-90, 10), "----------");
  // Fits a linear bar that starts at -60 dBFS: 30 of 60 dB fill 5 of 10 cells, and -90 stays
  // empty.
  EXPECT_EQ(LevelBar(-30, 10), "#####-----");
  EXPECT_EQ(LevelBar(0, 10), "##########");
}

TEST(ResultNamesTest, NamesTheFacadeCodes) {
  EXPECT_EQ(DescribeResult(kCaptureSetDeviceFailed), "kCaptureSetDeviceFailed (65537)");
  EXPECT_EQ(DescribeResult(kCaptureInvalidArgument), "kCaptureInvalidArgument (65539)");
  EXPECT_EQ(DescribeResult(kCaptureNotInitialized), "kCaptureNotInitialized (2)");
  // A code without a name still shows its number.
  EXPECT_EQ(DescribeResult(7), "unknown result (7)");
}

}  // namespace
}  // namespace sonavel_capture
