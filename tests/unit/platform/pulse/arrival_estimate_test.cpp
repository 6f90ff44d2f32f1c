#include "platform/pulse/arrival_estimate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace sonavel::platform::pulse {
namespace {

// 48 kHz, 10 ms fragments, read by a client that polls every 5 ms: each fragment is read 0 to
// 5 ms after it arrived. Times in 100-ns units.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kFragment = 480;
constexpr int64_t kFragmentUnits = 100000;
constexpr int64_t kLatency = 20000;  // the device's: 2 ms

struct Reading {
  int64_t now;
  int64_t trueEnd;  // when the newest frame read was captured
  uint64_t position;
};

// Fragment n (ending at position (n+1)*480) is captured until start + (n+1)*10 ms and read
// `late` after that (plus the device's latency).
Reading ReadingOf(int64_t start, int n, int64_t late) {
  const int64_t trueEnd = start + (n + 1) * kFragmentUnits;
  return Reading{trueEnd + kLatency + late, trueEnd, static_cast<uint64_t>(n + 1) * kFragment};
}

int64_t Estimate(ArrivalEstimate* estimate, const Reading& reading) {
  return estimate->EndTime(reading.now, reading.now - kLatency, reading.position);
}

TEST(ArrivalEstimateTest, ReadingsLateByVaryingPartsOfAPollGiveTheArrivalTimes) {
  ArrivalEstimate estimate(kRate, kFragment);
  const int64_t start = 1000000000;
  // Lateness cycles through 0..4.5 ms, as the poll's phase against the fragments wanders.
  for (int n = 0; n < 300; ++n) {
    const Reading reading = ReadingOf(start, n, (n * 7 % 10) * 5000);
    const int64_t end = Estimate(&estimate, reading);
    EXPECT_LE(end, reading.now - kLatency) << n;  // never later than the reading says
    if (n >= 10) {
      // Once a reading on time has been seen, the error is gone.
      EXPECT_EQ(end, reading.trueEnd) << n;
    }
  }
}

TEST(ArrivalEstimateTest, AStreamThatPausedOrRestartedIsNotDatedBeforeItsPause) {
  ArrivalEstimate estimate(kRate, kFragment);
  const int64_t start = 1000000000;
  for (int n = 0; n < 50; ++n) {
    Estimate(&estimate, ReadingOf(start, n, 0));
  }
  // The stream stops for 300 ms and goes on from the same position: the frames that follow were
  // captured after the pause, and are dated so at once.
  const int64_t resumed = start + 300 * 10000;
  for (int n = 50; n < 60; ++n) {
    const Reading reading = ReadingOf(resumed, n, 20000);
    EXPECT_EQ(Estimate(&estimate, reading), reading.trueEnd + 20000) << n;
  }
  // A reset (a new stream, a flush) forgets the old readings.
  estimate.Reset();
  const Reading fresh = ReadingOf(start, 0, 40000);
  EXPECT_EQ(Estimate(&estimate, fresh), fresh.trueEnd + 40000);
}

TEST(ArrivalEstimateTest, TheEstimateFollowsAClockThatDriftsAgainstTheSystems) {
  // The device's clock runs 500 ppm slow: an early reading from seconds ago must not hold the
  // estimate back; after the window it is within a fraction of a millisecond.
  ArrivalEstimate estimate(kRate, kFragment);
  const int64_t start = 1000000000;
  const double stretch = 1.0005;
  for (int n = 0; n < 1000; ++n) {
    const int64_t trueEnd = start + static_cast<int64_t>((n + 1) * kFragmentUnits * stretch);
    const int64_t now = trueEnd + kLatency + (n % 2) * 30000;
    const int64_t end =
        estimate.EndTime(now, now - kLatency, static_cast<uint64_t>(n + 1) * kFragment);
    if (n >= 100) {
      EXPECT_LE(end, trueEnd) << n;
      EXPECT_GT(end, trueEnd - 10000) << n;  // within 1 ms
    }
  }
}

}  // namespace
}  // namespace sonavel::platform::pulse
