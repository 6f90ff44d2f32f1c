#include "platform/pulse/arrival_estimate.h"

#include <algorithm>

namespace sonavel::platform::pulse {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000;  // 100-ns units
// Half a second per window: the estimate rests on the earliest reading of the last 0.5-1 s, a
// span in which the device's clock and the system's part by well under a frame.
constexpr int64_t kWindow = kUnitsPerSecond / 2;
constexpr int64_t kPollAllowance = 100000;  // 10 ms

}  // namespace

ArrivalEstimate::ArrivalEstimate(uint32_t sampleRate, uint32_t fragmentFrames)
    : sampleRate_(std::max(sampleRate, 1u)),
      restartGap_(2 * Duration(fragmentFrames) + kPollAllowance) {}

int64_t ArrivalEstimate::Duration(uint64_t frames) const {
  return static_cast<int64_t>(static_cast<double>(frames) * kUnitsPerSecond / sampleRate_);
}

int64_t ArrivalEstimate::EndTime(int64_t now, int64_t newestTime, uint64_t position) {
  // Frame 0's time as this reading tells it: never earlier than the truth.
  const int64_t origin = newestTime - Duration(position);
  if (!valid_ || origin > std::min(currentOrigin_, previousOrigin_) + restartGap_) {
    valid_ = true;
    windowStart_ = now;
    currentOrigin_ = previousOrigin_ = origin;
  } else if (now - windowStart_ >= kWindow) {
    previousOrigin_ = currentOrigin_;
    currentOrigin_ = origin;
    windowStart_ = now;
  } else {
    currentOrigin_ = std::min(currentOrigin_, origin);
  }
  return std::min(currentOrigin_, previousOrigin_) + Duration(position);
}

}  // namespace sonavel::platform::pulse
