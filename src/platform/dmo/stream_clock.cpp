#include "platform/dmo/stream_clock.h"

#include <algorithm>
#include <cmath>

namespace sonavel::platform::dmo {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Further off than this, a packet starts a new line (100-ns units).
constexpr double kReanchorError = 200000.0;  // 20 ms
// The envelope's window: long enough to hold a packet read without delay even on a busy
// machine, short enough that a clock 100 ppm off moves its origin by well under a sample.
constexpr double kEnvelopeSeconds = 0.5;
// The loop's bandwidth narrows as it settles: fast to lock, then quiet against jitter.
double BandwidthHz(double lockedSeconds) {
  return lockedSeconds < 1.0 ? 1.0 : (lockedSeconds < 4.0 ? 0.2 : 0.05);
}

}  // namespace

StreamClock::StreamClock(uint32_t nominalRate)
    : nominalPeriod_(1e7 / nominalRate),
      period_(nominalPeriod_),
      windowSamples_(kEnvelopeSeconds * nominalRate) {}

void StreamClock::StartEnvelope(double index, double origin) {
  windowStart_ = index;
  currentEarliest_ = origin;
  previousEarliest_ = origin;
}

void StreamClock::Reset() {
  period_ = nominalPeriod_;
  anchored_ = false;
  lockedSeconds_ = 0.0;
}

bool StreamClock::Update(uint64_t index, int64_t time) {
  const double n = static_cast<double>(index);
  const double origin = static_cast<double>(time) - n * nominalPeriod_;
  if (!anchored_) {
    anchored_ = true;
    anchorIndex_ = n;
    anchorTime_ = static_cast<double>(time);
    lineStart_ = index;
    StartEnvelope(n, origin);
    return true;
  }
  const double samples = n - anchorIndex_;
  if (samples <= 0.0) {
    return false;
  }
  if (n - windowStart_ >= windowSamples_) {
    previousEarliest_ = currentEarliest_;
    currentEarliest_ = origin;
    windowStart_ = n;
  } else {
    currentEarliest_ = std::min(currentEarliest_, origin);
  }
  const double t = EnvelopeTimeOf(n);
  const double predicted = TimeOf(n);
  const double error = t - predicted;
  if (std::fabs(error) > kReanchorError) {
    anchorIndex_ = n;
    anchorTime_ = static_cast<double>(time);
    lineStart_ = index;
    lockedSeconds_ = 0.0;
    StartEnvelope(n, origin);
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
