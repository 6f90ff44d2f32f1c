#include "platform/dmo/reference_alignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace sonavel::platform::dmo::test {
namespace {

constexpr double kRate = 48000.0;
constexpr double kFrameSeconds = 0.01;

// Runs `seconds` of frames whose reference truly starts at truth(k) and whose time stamps say
// truth(k) + error(k) (samples); checks every frame from `checkFrom` on against the truth.
struct Followed {
  double worstAfter = 0.0;  // samples, largest |position - truth| from checkFrom on
  double lastPosition = 0.0;
};
Followed Follow(ReferenceAlignment& alignment, double seconds, double checkFrom,
                const std::function<double(int)>& truth, const std::function<double(int)>& error) {
  Followed run;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-0.00005 * kRate, 0.00005 * kRate);  // +-50 us
  const int frames = static_cast<int>(seconds / kFrameSeconds);
  for (int k = 0; k < frames; ++k) {
    const double target = truth(k) + error(k) + jitter(random);
    const double position = alignment.Start(target);
    EXPECT_EQ(alignment.Start(target), position) << "asked twice for one frame";
    if (k * kFrameSeconds >= checkFrom) {
      run.worstAfter = std::max(run.worstAfter, std::fabs(position - truth(k)));
    }
    run.lastPosition = position;
    alignment.Advance(target);
  }
  return run;
}

TEST(ReferenceAlignmentTest, CountsSamplesThroughTheTimeStampsStepsOnOneClock) {
  // The first packets are dated 3 ms late; later the server's schedule moves the time stamps by
  // +2 ms (4-5 s), -3 ms (8-9 s) and, for good, +9 ms (from 12 s). The samples never move.
  ReferenceAlignment alignment(kRate, kFrameSeconds);
  const auto truth = [](int k) { return 1000.0 + 480.0 * k; };
  const auto error = [](int k) {
    const double t = k * kFrameSeconds;
    double ms = t < 0.5 ? 3.0 : 0.0;
    ms += (t >= 4.0 && t < 5.0) ? 2.0 : 0.0;
    ms += (t >= 8.0 && t < 9.0) ? -3.0 : 0.0;
    ms += t >= 12.0 ? 9.0 : 0.0;
    return ms * 1e-3 * kRate;
  };
  const Followed run = Follow(alignment, 20.0, 2.0, truth, error);
  EXPECT_LT(run.worstAfter, 3.0) << "samples (48 kHz) off the truth after the first two seconds";
  EXPECT_EQ(alignment.StepsIgnored(), 5u);
  EXPECT_EQ(alignment.Realignments(), 0u);
  EXPECT_NEAR(alignment.RatePpm(), 0.0, 5.0);
}

TEST(ReferenceAlignmentTest, LearnsAMicrophoneClock100PpmFast) {
  // A fast microphone's 10 ms frame is a little less than 10 ms of the reference.
  ReferenceAlignment alignment(kRate, kFrameSeconds);
  const auto truth = [](int k) { return 480.0 * k / (1.0 + 100e-6); };
  const Followed run = Follow(alignment, 30.0, 15.0, truth, [](int) { return 0.0; });
  EXPECT_LT(run.worstAfter, 3.0);
  EXPECT_NEAR(alignment.RatePpm(), -100.0, 5.0);
  EXPECT_EQ(alignment.StepsIgnored(), 0u);
}

TEST(ReferenceAlignmentTest, RealignsWhenAStreamLostSamplesAndAfterAReset) {
  ReferenceAlignment alignment(kRate, kFrameSeconds);
  // 30 ms of the reference lost at 5 s: the same time is 1440 samples earlier in its count.
  const auto truth = [](int k) { return 480.0 * k - (k >= 500 ? 1440.0 : 0.0); };
  const Followed run = Follow(alignment, 8.0, 5.0, truth, [](int) { return 0.0; });
  EXPECT_LT(run.worstAfter, 3.0);
  EXPECT_EQ(alignment.Realignments(), 1u);

  alignment.Reset();  // a stream's time line restarted: the next frame goes where it is dated
  EXPECT_DOUBLE_EQ(alignment.Start(run.lastPosition + 100.0), run.lastPosition + 100.0);
}

}  // namespace
}  // namespace sonavel::platform::dmo::test
