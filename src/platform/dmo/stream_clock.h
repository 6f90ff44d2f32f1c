// The time line of one stream: which performance-counter time each of its samples has, learnt
// from the times its packets carry. A packet is dated when it is read, never before it was
// captured, so its time is late by however long its reader was kept waiting, which on a loaded
// machine is milliseconds and varies from packet to packet. The line therefore follows the
// earliest packets: the lower envelope of the last half to whole second. A delay-locked loop on
// that envelope follows the stream's true rate (its clock may run some ppm off) and smooths the
// envelope's steps; a packet far off the line (a gap in the stream, a stall) re-anchors it,
// keeping the rate.
#ifndef SONAVEL_PLATFORM_DMO_STREAM_CLOCK_H_
#define SONAVEL_PLATFORM_DMO_STREAM_CLOCK_H_

#include <algorithm>
#include <cstdint>

namespace sonavel::platform::dmo {

class StreamClock {
 public:
  explicit StreamClock(uint32_t nominalRate);

  // A packet whose first sample (absolute index) was taken at `time` (100-ns units).
  // Returns true when the line was (re-)anchored here.
  bool Update(uint64_t index, int64_t time);
  bool Locked() const { return anchored_; }
  // Sample index -> time and back (100-ns units), on the current line.
  double TimeOf(double index) const { return anchorTime_ + (index - anchorIndex_) * period_; }
  double IndexAt(double time) const { return anchorIndex_ + (time - anchorTime_) / period_; }
  double Rate() const { return 1e7 / period_; }
  // The same on the lower envelope itself at the nominal rate: it keeps the packets' steps
  // (which the loop spreads over seconds), for telling a step from a drift.
  double EnvelopeTimeOf(double index) const { return EarliestOrigin() + index * nominalPeriod_; }
  double EnvelopeIndexAt(double time) const { return (time - EarliestOrigin()) / nominalPeriod_; }
  // First sample index of the current line: samples before it belong to an older one.
  uint64_t LineStart() const { return lineStart_; }
  void Reset();

 private:
  double nominalPeriod_;
  double period_;  // 100-ns units per sample
  bool anchored_ = false;
  double anchorIndex_ = 0.0;
  double anchorTime_ = 0.0;
  uint64_t lineStart_ = 0;
  double lockedSeconds_ = 0.0;
  // The envelope: the earliest origin (time less index at the nominal rate) of the packets of
  // the current window and of the one before it.
  void StartEnvelope(double index, double origin);
  double EarliestOrigin() const { return std::min(currentEarliest_, previousEarliest_); }
  double windowSamples_;
  double windowStart_ = 0.0;
  double currentEarliest_ = 0.0;
  double previousEarliest_ = 0.0;
};

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_STREAM_CLOCK_H_
