#include "platform/dmo/stream_clock.h"

#include <cmath>

namespace sonavel::platform::dmo {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Further off than this, a packet starts a new line (100-ns units).
constexpr double kReanchorError = 200000.0;  // 20 ms
// The loop's bandwidth narrows as it settles: fast to lock, then quiet against jitter.
double BandwidthHz(double lockedSeconds) {
  return lockedSeconds < 1.0 ? 1.0 : (lockedSeconds < 4.0 ? 0.2 : 0.05);
}

}  // namespace

StreamClock::StreamClock(uint32_t nominalRate)
    : nominalPeriod_(1e7 / nominalRate), period_(nominalPeriod_) {}

void StreamClock::Reset() {
  period_ = nominalPeriod_;
  anchored_ = false;
  lockedSeconds_ = 0.0;
}

bool StreamClock::Update(uint64_t index, int64_t time) {
  const double t = static_cast<double>(time);
  const double n = static_cast<double>(index);
  if (!anchored_) {
    anchored_ = true;
    anchorIndex_ = n;
    anchorTime_ = t;
    lineStart_ = index;
    return true;
  }
  const double samples = n - anchorIndex_;
  if (samples <= 0.0) {
    return false;
  }
  const double predicted = TimeOf(n);
  const double error = t - predicted;
  if (std::fabs(error) > kReanchorError) {
    anchorIndex_ = n;
    anchorTime_ = t;
    lineStart_ = index;
    lockedSeconds_ = 0.0;
    return true;
  }
  const double interval = samples * period_ * 1e-7;  // seconds since the last packet
  const double omega = 2.0 * kPi * BandwidthHz(lockedSeconds_) * interval;
  const double b = std::sqrt(2.0) * omega;
  const double c = omega * omega;
  anchorIndex_ = n;
  anchorTime_ = predicted + b * error;
  period_ += c * error / samples;
  // A rate more than 1 % off nominal is not a clock's drift: hold it.
  if (std::fabs(period_ / nominalPeriod_ - 1.0) > 0.01) {
    period_ = nominalPeriod_ * (period_ > nominalPeriod_ ? 1.01 : 0.99);
  }
  lockedSeconds_ += interval;
  return false;
}

}  // namespace sonavel::platform::dmo
