// When the frames a polled record stream reads were captured. Such a stream takes the server's
// data off the socket only when its client polls, up to a poll after they arrived, so "now less
// the device's latency" is late by a varying part of a poll. A reading is never early, and the
// frames come at the sample rate: counted back by position, the earliest readings of the last
// second are the closest to arrival, and the estimate follows them. A reading later than any
// poll can explain (the stream paused, or started again) starts the estimate over.
#ifndef SONAVEL_PLATFORM_PULSE_ARRIVAL_ESTIMATE_H_
#define SONAVEL_PLATFORM_PULSE_ARRIVAL_ESTIMATE_H_

#include <cstdint>

namespace sonavel::platform::pulse {

class ArrivalEstimate {
 public:
  // Times in 100-ns units; `fragmentFrames`: what the server sends at a time.
  ArrivalEstimate(uint32_t sampleRate, uint32_t fragmentFrames);

  // `now`: when the reading was made; `newestTime`: when the newest frame read would have been
  // captured had it arrived just now; `position`: the frames received up to the end of the
  // frames this is asked for. The capture time of that end.
  int64_t EndTime(int64_t now, int64_t newestTime, uint64_t position);
  void Reset() { valid_ = false; }

 private:
  int64_t Duration(uint64_t frames) const;

  const uint32_t sampleRate_;
  const int64_t restartGap_;  // a later reading than this restarts the estimate
  bool valid_ = false;
  int64_t windowStart_ = 0;
  int64_t currentOrigin_ = 0;   // the earliest time of frame 0 read in this window
  int64_t previousOrigin_ = 0;  // ... in the previous window
};

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_ARRIVAL_ESTIMATE_H_
