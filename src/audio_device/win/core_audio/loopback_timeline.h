// The loopback capture's time line: where each packet's frames fall in the device's time, how
// much silence stands for the time in which the device sent nothing, the capture time of any
// delivered frame, and the device clock's rate against the performance counter.
//
// Frames are counted from the capture's start at the stream's rate; times are performance-
// counter values in 100-ns units. A loopback endpoint sends no packets while nothing plays, and
// the packets that follow a silence carry the time of their first frame: the silence is the
// time between the end of the last packet and that first frame. While nothing arrives, the
// silence already past (older than the holdback, which packets in flight may still cover) is
// added on every poll, so that a capture keeps delivering while the device is silent.
//
// The clock's rate is the slope of packet times against frames over runs of packets that
// follow each other without a gap (a least-squares fit per run, pooled over the runs), so
// silences and lost packets do not disturb it.
//
// Not thread-safe: the capture thread owns it; the figures are read through atomics elsewhere.
#ifndef SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_LOOPBACK_TIMELINE_H_
#define SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_LOOPBACK_TIMELINE_H_

#include <cstdint>

namespace sonavel {

class LoopbackTimeline {
 public:
  // A new capture at `rate` whose frame 0 falls at startTime. continuous: silence is added for
  // the time the device sent nothing; otherwise the frames are only the packets' frames.
  // period: the device period; holdback: how old silence must be before it is added while
  // nothing arrives (both in 100-ns units).
  void Start(uint32_t rate, int64_t startTime, int64_t period, int64_t holdback, bool continuous);

  // A packet of `frames` frames whose first frame is at devicePosition (the device's own count)
  // and was captured at `time`; discontinuity: the device says it lost frames before it.
  // Returns the frames of silence to deliver before the packet (0 unless continuous).
  uint64_t OnPacket(uint64_t devicePosition, int64_t time, uint32_t frames, bool discontinuity);
  // How far the time line runs ahead of the device (silence added for a stall whose packets
  // came later), in frames.
  double AheadFrames() const { return aheadFrames_; }
  // The packet just passed to OnPacket is silent: the frames to leave out from its start to
  // bring the time line back to the device's time (0 unless it runs ahead). No sound is lost.
  uint32_t SkipSilentFrames(uint32_t frames);
  // A poll that found nothing, at `now`: the frames of silence to deliver now (0 unless
  // continuous).
  uint64_t OnIdle(int64_t now);

  // Frames on the time line so far (packets, and silence when continuous).
  uint64_t Frames() const { return frames_; }
  // The capture time of the time line's frame `frame`: frames of the newest run of packets
  // from that run, earlier frames from the run before it.
  int64_t TimeOfFrame(uint64_t frame) const;

  // The device clock against the performance counter in parts per million (positive: the device
  // runs fast); 0 until measured.
  double DriftPpm() const;
  // The sound the rate was measured over, in seconds.
  double MeasuredSeconds() const;

 private:
  // The device's frames per 100-ns unit: the measured rate once a second of sound is fitted.
  double FramesPerUnit() const;
  void CloseRun();

  uint32_t rate_ = 0;
  int64_t period_ = 0;
  int64_t holdback_ = 0;
  bool continuous_ = false;

  uint64_t frames_ = 0;
  // Where and when the last packet ended, and the silence added since.
  uint64_t lastEndFrame_ = 0;
  int64_t lastEndTime_ = 0;
  uint64_t silenceSinceLastPacket_ = 0;
  // How far the time line runs ahead of the device's time: silence added for a stall whose
  // packets came later; taken off the next silences.
  double aheadFrames_ = 0.0;
  bool havePacket_ = false;
  uint64_t expectedPosition_ = 0;
  // The newest packet's first frame and time: times of other frames count from it.
  uint64_t anchorFrame_ = 0;
  int64_t anchorTime_ = 0;
  // The newest run's first frame, and the anchor of the run before it: frames still staged
  // from before a gap take their times from there.
  uint64_t runFirstFrame_ = 0;
  uint64_t previousAnchorFrame_ = 0;
  int64_t previousAnchorTime_ = 0;

  // The open run: its packets' frames (x, from the run's first packet) and times (y, from the
  // run's first packet's time), as sums for the fit.
  int64_t runStartTime_ = 0;
  uint64_t runFrames_ = 0;  // frames before the run's next packet
  double runN_ = 0, runSx_ = 0, runSy_ = 0, runSxx_ = 0, runSxy_ = 0;
  int64_t runSpan_ = 0;  // 100-ns units from the run's first packet to its last
  // Closed runs, centred.
  double closedSxx_ = 0, closedSxy_ = 0;
  int64_t closedSpan_ = 0;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_LOOPBACK_TIMELINE_H_
