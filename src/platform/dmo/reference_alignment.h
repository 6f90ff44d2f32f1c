// Where in the reference stream each microphone frame's echo comes from. The two streams' time
// stamps say it, but a sound server dates a packet when it arrives, and its arrival moves by
// milliseconds whenever the server's schedule does (another client connects, the machine is
// busy), while the samples themselves stay in step. So the reference is read by counting
// samples: each frame advances it by the frames' length at the learnt rate ratio. The time
// stamps steer that count slowly, through a loop narrow enough to learn a clock's drift but not
// a schedule's jitter; a sudden step in them is taken for a step of the schedule, not of the
// samples, and leaves the count where it is. Only a disagreement too large for either (a gap in
// a stream) moves the reading to where the time stamps say.
#ifndef SONAVEL_PLATFORM_DMO_REFERENCE_ALIGNMENT_H_
#define SONAVEL_PLATFORM_DMO_REFERENCE_ALIGNMENT_H_

#include <cstdint>

namespace sonavel::platform::dmo {

class ReferenceAlignment {
 public:
  // `referenceRate`: the reference stream's nominal rate; `frameSeconds`: one frame's length.
  ReferenceAlignment(double referenceRate, double frameSeconds);

  // The next read starts afresh where the time stamps say (a stream's time line restarted).
  void Reset() { aligned_ = false; }
  // Where the current frame's reference starts, given `target`, where the time stamps put it.
  // Asking again for the same frame gives the same answer until Advance().
  double Start(double target);
  // Reference samples the current frame spans.
  double Span() const { return nominalSpan_ + rateCorrection_; }
  // The frame was read: the next one follows it, and `target` (as given to Start) steers.
  void Advance(double target);

  // The reference's rate against its nominal one, relative to the microphone (ppm).
  double RatePpm() const { return 1e6 * rateCorrection_ / nominalSpan_; }
  uint64_t Realignments() const { return realignments_; }
  uint64_t StepsIgnored() const { return stepsIgnored_; }

 private:
  const double nominalSpan_;
  const double stepThreshold_;     // samples: more than this at once is a step
  const double realignThreshold_;  // samples: more than this apart, realign
  bool aligned_ = false;
  double position_ = 0.0;
  double bias_ = 0.0;   // the time stamps' steps so far, left out of the count
  double level_ = 0.0;  // the recent disagreement, for telling a step from noise
  int stepFrames_ = 0;
  double stepSum_ = 0.0;  // the jumps of the frames that make the step so far
  double alignedSeconds_ = 0.0;
  double rateCorrection_ = 0.0;  // samples per frame beyond the nominal span
  uint64_t realignments_ = 0;
  uint64_t stepsIgnored_ = 0;
  const double frameSeconds_;
};

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_REFERENCE_ALIGNMENT_H_
