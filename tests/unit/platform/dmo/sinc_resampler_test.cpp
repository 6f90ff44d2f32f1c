#include "platform/dmo/sinc_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace sonavel::platform::dmo::test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A 48 kHz tone read at 16 kHz positions that drift (as a reference 100 ppm off is read), for
// several times the ring's length, pushed in packets of odd sizes: every output must be the tone
// at its fractional position, wherever the ring wraps.
TEST(SincResamplerTest, ReadsABandLimitedSignalAtFractionalPositionsAcrossTheRingsWrap) {
  // The error allowed: the kernel's ripple and the nearest of 512 phases below 5 kHz; above, its
  // roll-off towards the 7.6 kHz cut-off (-0.25 dB at 6 kHz).
  struct Case {
    double hz;
    double step;
    double errorDb;
  } cases[] = {{1000.0, 3.0, -60.0}, {3000.0, 3.0003, -60.0}, {6000.0, 2.9997, -28.0}};
  for (const Case& c : cases) {
    SincResampler resampler(48000, 16000, 0.1);  // a short ring: it wraps every ~0.2 s
    auto tone = [&c](double index) { return 0.5 * std::sin(2.0 * kPi * c.hz * index / 48000.0); };
    std::vector<float> packet(733);
    uint64_t pushed = 0;
    double position = -1.0;
    double worst = 0.0;
    size_t frames = 0;
    std::vector<float> out(160);
    while (pushed < 48000 * 3) {
      for (size_t i = 0; i < packet.size(); ++i) {
        packet[i] = static_cast<float>(tone(static_cast<double>(pushed + i)));
      }
      resampler.Push(packet.data(), packet.size());
      pushed += packet.size();
      if (position < 0.0) {
        position = resampler.Oldest() + 0.37;
      }
      while (resampler.Read(position, c.step, out.data(), out.size())) {
        for (size_t k = 0; k < out.size(); ++k) {
          worst = std::max(worst, std::fabs(out[k] - tone(position + c.step * k)));
        }
        position += c.step * out.size();
        ++frames;
      }
    }
    EXPECT_GT(frames, 250u) << c.hz;
    EXPECT_LT(20.0 * std::log10(worst / 0.5), c.errorDb) << c.hz << " Hz";
  }
}

TEST(SincResamplerTest, RefusesPositionsOutsideTheKeptInput) {
  SincResampler resampler(48000, 16000, 0.1);
  std::vector<float> samples(48000, 0.25f);
  resampler.Push(samples.data(), samples.size());
  std::vector<float> out(160, -1.0f);
  EXPECT_FALSE(resampler.Read(resampler.Oldest() - 1.0, 3.0, out.data(), out.size()));
  EXPECT_FALSE(resampler.Read(resampler.Newest() - 100.0, 3.0, out.data(), out.size()));
  EXPECT_EQ(out[0], -1.0f);  // nothing written
  ASSERT_TRUE(resampler.Read(resampler.Newest() - 3.0 * 159, 3.0, out.data(), out.size()));
  EXPECT_NEAR(out[159], 0.25f, 1e-3f);
}

// Where the processor has the wide kernel, it reads what the portable one reads (their sums
// differ in order and rounding only), at any phase and wherever the ring wraps.
TEST(SincResamplerTest, TheWideKernelReadsWhatThePortableOneReads) {
  SincResampler wide(48000, 16000, 0.1);
  SincResampler portable(48000, 16000, 0.1, SincResampler::Kernel::kPortable);
  EXPECT_FALSE(portable.Wide());
  if (!wide.Wide()) {
    GTEST_SKIP() << "no AVX2 and FMA on this processor";
  }
  std::vector<float> packet(733);
  uint32_t noise = 12345;
  std::vector<float> a(160);
  std::vector<float> b(160);
  double position = -1.0;
  float worst = 0.0f;
  for (int packets = 0; packets < 400; ++packets) {
    for (float& sample : packet) {
      noise = noise * 1664525u + 1013904223u;
      sample = static_cast<float>(noise >> 8) / 16777216.0f - 0.5f;
    }
    wide.Push(packet.data(), packet.size());
    portable.Push(packet.data(), packet.size());
    if (position < 0.0) {
      position = wide.Oldest() + 0.123;
    }
    while (wide.Read(position, 3.0007, a.data(), a.size())) {
      ASSERT_TRUE(portable.Read(position, 3.0007, b.data(), b.size()));
      for (size_t k = 0; k < a.size(); ++k) {
        worst = std::max(worst, std::fabs(a[k] - b[k]));
      }
      position += 3.0007 * a.size();
    }
  }
  EXPECT_LT(worst, 1e-5f);
}

}  // namespace
}  // namespace sonavel::platform::dmo::test
