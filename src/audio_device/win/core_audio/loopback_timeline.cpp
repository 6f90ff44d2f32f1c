#include "audio_device/win/core_audio/loopback_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sonavel {

namespace {

constexpr double kUnitsPerSecond = 1e7;
// The measured rate paces the silence once this much sound was fitted, and only while it is
// plausible for a sound card's crystal: beyond that the fit is wrong, not the clock.
constexpr double kMinFittedSeconds = 1.0;
constexpr double kMaxPlausiblePpm = 1000.0;

}  // namespace

void LoopbackTimeline::Start(uint32_t rate, int64_t startTime, int64_t period, int64_t holdback,
                             bool continuous) {
  *this = LoopbackTimeline();
  rate_ = rate;
  period_ = period;
  holdback_ = holdback;
  continuous_ = continuous;
  lastEndTime_ = startTime;
  anchorTime_ = startTime;
  previousAnchorTime_ = startTime;
}

double LoopbackTimeline::FramesPerUnit() const {
  const double nominal = rate_ / kUnitsPerSecond;
  const double ppm = DriftPpm();
  if (MeasuredSeconds() < kMinFittedSeconds || std::fabs(ppm) > kMaxPlausiblePpm) {
    return nominal;
  }
  return nominal * (1.0 + ppm * 1e-6);
}

uint64_t LoopbackTimeline::OnPacket(uint64_t devicePosition, int64_t time, uint32_t frames,
                                    bool discontinuity) {
  if (rate_ == 0) {
    return 0;
  }
  const double framesPerUnit = FramesPerUnit();
  const int64_t sinceLastEnd = time - lastEndTime_;
  const uint64_t positionGap =
      havePacket_ && devicePosition > expectedPosition_ ? devicePosition - expectedPosition_ : 0;

  uint64_t silence = 0;
  if (continuous_) {
    // A packet late by less than half a period is the same stream with some jitter; a real
    // silence is at least one period without packets.
    const bool gap = silenceSinceLastPacket_ > 0 || positionGap > 0 || sinceLastEnd > period_ / 2;
    if (gap) {
      const double timeGap =
          sinceLastEnd > 0 ? static_cast<double>(sinceLastEnd) * framesPerUnit : 0.0;
      const double missing = std::max(timeGap, static_cast<double>(positionGap)) -
                             static_cast<double>(silenceSinceLastPacket_) - aheadFrames_;
      // Silence added beyond the packet's time (a packet later than the holdback) is not taken
      // back: the packet follows it, nothing is lost. The time line is then ahead by that
      // much, and the next silences are that much shorter.
      if (missing >= 0.5) {
        silence = static_cast<uint64_t>(std::llround(missing));
        aheadFrames_ = 0.0;
      } else {
        aheadFrames_ = -std::min(missing, 0.0);
      }
    }
  }
  frames_ += silence;

  const bool continuesRun = havePacket_ && !discontinuity && positionGap == 0 &&
                            devicePosition == expectedPosition_ &&
                            std::llabs(sinceLastEnd) <= period_ / 2;
  if (!continuesRun) {
    // Frames before this packet keep the times of the run they came with.
    previousAnchorFrame_ = anchorFrame_;
    previousAnchorTime_ = anchorTime_;
    runFirstFrame_ = frames_;
    CloseRun();
    runStartTime_ = time;
    runFrames_ = 0;
  }
  const double x = static_cast<double>(runFrames_);
  const double y = static_cast<double>(time - runStartTime_);
  runN_ += 1;
  runSx_ += x;
  runSy_ += y;
  runSxx_ += x * x;
  runSxy_ += x * y;
  runSpan_ = time - runStartTime_;
  runFrames_ += frames;

  // The run's mean line, not the packet's own time, places its frames: packet times jitter.
  const double meanX = runSx_ / runN_;
  const double meanY = runSy_ / runN_;
  const auto fitted = [&](double frame) {
    return runStartTime_ + std::llround(meanY + (frame - meanX) / framesPerUnit);
  };
  anchorFrame_ = frames_;
  anchorTime_ = fitted(x);
  frames_ += frames;
  lastEndFrame_ = frames_;
  lastEndTime_ = fitted(x + frames);
  silenceSinceLastPacket_ = 0;
  havePacket_ = true;
  expectedPosition_ = devicePosition + frames;
  return silence;
}

uint32_t LoopbackTimeline::SkipSilentFrames(uint32_t frames) {
  if (!continuous_ || aheadFrames_ < 1.0 || frames == 0 || frames_ < frames) {
    return 0;
  }
  const auto skipped = static_cast<uint32_t>(
      std::min<double>(std::floor(aheadFrames_), static_cast<double>(frames)));
  aheadFrames_ -= skipped;
  frames_ -= skipped;
  lastEndFrame_ = frames_;
  // The packet's first kept frame sits where its first frame would have.
  anchorTime_ += std::llround(skipped / FramesPerUnit());
  return skipped;
}

uint64_t LoopbackTimeline::OnIdle(int64_t now) {
  if (!continuous_ || rate_ == 0) {
    return 0;
  }
  const int64_t past = now - holdback_ - lastEndTime_;
  if (past <= 0) {
    return 0;
  }
  const double pastFrames = static_cast<double>(past) * FramesPerUnit() - aheadFrames_;
  if (pastFrames <= 0) {
    return 0;
  }
  const uint64_t due = lastEndFrame_ + static_cast<uint64_t>(pastFrames);
  if (due <= frames_) {
    return 0;
  }
  const uint64_t added = due - frames_;
  frames_ = due;
  silenceSinceLastPacket_ += added;
  return added;
}

int64_t LoopbackTimeline::TimeOfFrame(uint64_t frame) const {
  if (rate_ == 0) {
    return anchorTime_;
  }
  const bool earlierRun = frame < runFirstFrame_;
  const uint64_t anchorFrame = earlierRun ? previousAnchorFrame_ : anchorFrame_;
  const int64_t anchorTime = earlierRun ? previousAnchorTime_ : anchorTime_;
  const double offset = static_cast<double>(frame) - static_cast<double>(anchorFrame);
  return anchorTime + std::llround(offset / FramesPerUnit());
}

void LoopbackTimeline::CloseRun() {
  if (runN_ > 1) {
    closedSxx_ += runSxx_ - runSx_ * runSx_ / runN_;
    closedSxy_ += runSxy_ - runSx_ * runSy_ / runN_;
    closedSpan_ += runSpan_;
  }
  runN_ = runSx_ = runSy_ = runSxx_ = runSxy_ = 0;
  runSpan_ = 0;
}

double LoopbackTimeline::DriftPpm() const {
  double sxx = closedSxx_;
  double sxy = closedSxy_;
  if (runN_ > 1) {
    sxx += runSxx_ - runSx_ * runSx_ / runN_;
    sxy += runSxy_ - runSx_ * runSy_ / runN_;
  }
  if (sxx <= 0 || sxy <= 0 || rate_ == 0) {
    return 0.0;
  }
  // sxy / sxx: 100-ns units per device frame.
  const double measuredRate = kUnitsPerSecond * sxx / sxy;
  return (measuredRate / rate_ - 1.0) * 1e6;
}

double LoopbackTimeline::MeasuredSeconds() const {
  const int64_t open = runN_ > 1 ? runSpan_ : 0;
  return static_cast<double>(closedSpan_ + open) / kUnitsPerSecond;
}

}  // namespace sonavel
