#include "sonavel-capture/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <sonavel/sonavel.h>
#include "sonavel-capture/result_names.h"

namespace sonavel_capture {
namespace {

TEST(LevelMeterTest, PeakAndRmsRelativeToFullScale) {
  LevelMeter meter;
  EXPECT_TRUE(std::isinf(meter.PeakDbfs()));
  EXPECT_TRUE(std::isinf(meter.RmsDbfs()));

  const std::vector<int16_t> square = {-32768, 32767, -32768, 32767};
  meter.Add(square.data(), square.size());
  EXPECT_NEAR(meter.PeakDbfs(), 0.0, 0.01);
  EXPECT_NEAR(meter.RmsDbfs(), 0.0, 0.01);

  meter.Reset();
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

TEST(LevelMeterTest, TextAndBar) {
  EXPECT_EQ(FormatDbfs(-12.345), "-12.3 dBFS");
  EXPECT_EQ(FormatDbfs(-INFINITY), "-inf dBFS");
  EXPECT_EQ(LevelBar(-INFINITY, 10), "----------");
  EXPECT_EQ(LevelBar(-90, 10), "----------");
  EXPECT_EQ(LevelBar(-30, 10), "#####-----");
  EXPECT_EQ(LevelBar(0, 10), "##########");
}

TEST(ResultNamesTest, NamesTheFacadeCodes) {
  EXPECT_EQ(DescribeResult(kCaptureSetDeviceFailed), "kCaptureSetDeviceFailed (65537)");
  EXPECT_EQ(DescribeResult(kCaptureInvalidArgument), "kCaptureInvalidArgument (65539)");
  EXPECT_EQ(DescribeResult(kCaptureNotInitialized), "kCaptureNotInitialized (2)");
  EXPECT_EQ(DescribeResult(7), "unknown result (7)");
}

}  // namespace
}  // namespace sonavel_capture
