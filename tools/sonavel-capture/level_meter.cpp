#include "sonavel-capture/level_meter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace sonavel_capture {
namespace {

constexpr double kFullScale = 32768.0;
constexpr double kBarFloorDbfs = -60.0;

double ToDbfs(double magnitude) {
  if (magnitude <= 0) {
    return -std::numeric_limits<double>::infinity();
  }
  return 20.0 * std::log10(magnitude / kFullScale);
}

}  // namespace

void LevelMeter::Add(const int16_t* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t value = samples[i];
    const int32_t magnitude = std::abs(value);
    if (magnitude > peak_) {
      peak_ = magnitude;
    }
    sumOfSquares_ += static_cast<double>(value) * value;
  }
  samples_ += count;
}

void LevelMeter::Reset() {
  *this = LevelMeter();
}

double LevelMeter::PeakDbfs() const {
  return ToDbfs(peak_);
}

double LevelMeter::RmsDbfs() const {
  if (samples_ == 0) {
    return ToDbfs(0);
  }
  return ToDbfs(std::sqrt(sumOfSquares_ / static_cast<double>(samples_)));
}

std::string FormatDbfs(double dbfs) {
  if (std::isinf(dbfs)) {
    return "-inf dBFS";
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f dBFS", dbfs);
  return text;
}

std::string LevelBar(double dbfs, int width) {
  double fraction = std::isinf(dbfs) ? 0.0 : (dbfs - kBarFloorDbfs) / -kBarFloorDbfs;
  fraction = fraction < 0 ? 0 : (fraction > 1 ? 1 : fraction);
  const int filled = static_cast<int>(std::lround(fraction * width));
  return std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '-');
}

}  // namespace sonavel_capture
