#include "platform/dmo/reference_alignment.h"

#include <cmath>

namespace sonavel::platform::dmo {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kStepSeconds = 0.001;    // a jump of the time stamps larger than this is a step
constexpr double kRealignSeconds = 0.02;  // apart by more: a stream lost or gained samples
constexpr int kStepFrames = 3;            // a step holds this many frames (not one late packet)
constexpr double kSettleSeconds = 2.0;    // at first the time stamps are still settling: follow
constexpr double kLevelSeconds = 0.3;     // the disagreement's recent level
// The loop's bandwidth: quick to learn a drift while settling, then quiet.
double BandwidthHz(double alignedSeconds) {
  return alignedSeconds < kSettleSeconds ? 0.2 : 0.03;
}

}  // namespace

ReferenceAlignment::ReferenceAlignment(double referenceRate, double frameSeconds)
    : nominalSpan_(referenceRate * frameSeconds),
      stepThreshold_(referenceRate * kStepSeconds),
      realignThreshold_(referenceRate * kRealignSeconds),
      frameSeconds_(frameSeconds) {}

double ReferenceAlignment::Start(double target) {
  if (aligned_ && std::fabs(target - bias_ - position_) <= realignThreshold_) {
    return position_;
  }
  if (aligned_) {
    ++realignments_;
  }
  aligned_ = true;
  position_ = target;
  bias_ = 0.0;
  level_ = 0.0;
  stepFrames_ = 0;
  stepSum_ = 0.0;
  alignedSeconds_ = 0.0;
  return position_;
}

void ReferenceAlignment::Advance(double target) {
  const double disagreement = target - bias_ - position_;
  const double jump = disagreement - level_;
  double steer = disagreement;
  if (std::fabs(jump) > stepThreshold_) {
    steer = level_;  // a step, or one late packet: not for the loop
    stepSum_ += jump;
    if (++stepFrames_ >= kStepFrames) {
      const double step = stepSum_ / kStepFrames;  // over the frames, less of their jitter
      stepFrames_ = 0;
      stepSum_ = 0.0;
      if (alignedSeconds_ < kSettleSeconds) {
        position_ += step;  // the first time stamps were late: take the better ones
      } else {
        bias_ += step;  // the server's schedule moved, the samples did not
        ++stepsIgnored_;
      }
    }
  } else {
    stepFrames_ = 0;
    stepSum_ = 0.0;
    level_ += (frameSeconds_ / kLevelSeconds) * (disagreement - level_);
  }
  // A second-order loop, critically damped: its rate term learns the clocks' ratio.
  const double omega = 2.0 * kPi * BandwidthHz(alignedSeconds_) * frameSeconds_;
  rateCorrection_ += omega * omega * steer;
  position_ += nominalSpan_ + rateCorrection_ + std::sqrt(2.0) * omega * steer;
  alignedSeconds_ += frameSeconds_;
}

}  // namespace sonavel::platform::dmo
