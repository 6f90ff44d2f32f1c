#include "platform/dmo/residual_echo_suppressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/dmo/echo_canceller.h"

namespace sonavel::platform::dmo::test {
namespace {

constexpr size_t kFrame = ResidualEchoSuppressor::kFrame;
constexpr size_t kDelay = ResidualEchoSuppressor::kDelaySamples;
constexpr double kRate = 16000.0;
constexpr double kPi = 3.14159265358979323846;

// Noise whose level rises and falls like speech (about three syllables a second, with gaps),
// `rms` at its loudest; `seed` and `phase` make talkers that do not move together.
std::vector<float> SpeechLike(size_t samples, double rms, unsigned seed, double phase) {
  std::mt19937 random(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    const double envelope = std::max(0.0, std::sin(2.0 * kPi * 1.6 * i / kRate + phase));
    out[i] = static_cast<float>(rms * envelope * gauss(random));
  }
  return out;
}

std::vector<int16_t> ToPcm(const std::vector<float>& signal) {
  std::vector<int16_t> pcm(signal.size());
  for (size_t i = 0; i < signal.size(); ++i) {
    pcm[i] = static_cast<int16_t>(std::clamp(std::lrint(signal[i] * 32768.0f), -32768L, 32767L));
  }
  return pcm;
}

// The suppressor over whole frames of the microphone and the canceller's output.
std::vector<int16_t> Suppress(ResidualEchoSuppressor& suppressor,
                              const std::vector<int16_t>& microphone,
                              const std::vector<int16_t>& error) {
  std::vector<int16_t> out(microphone.size());
  for (size_t at = 0; at + kFrame <= microphone.size(); at += kFrame) {
    suppressor.Process(&microphone[at], &error[at], &out[at]);
  }
  return out;
}

double EnergyDb(const std::vector<int16_t>& pcm, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) {
    sum += static_cast<double>(pcm[i]) * pcm[i];
  }
  return 10.0 * std::log10(sum / static_cast<double>(to - from) / (32768.0 * 32768.0) + 1e-30);
}

// With no echo estimate (the microphone is the canceller's output) the gain is one: the output
// is the input, sample for sample, exactly kDelay samples late, from the first sample on.
void ExpectDelayedCopy(const std::vector<int16_t>& in, const std::vector<int16_t>& out, size_t from,
                       int tolerance) {
  int worst = 0;
  size_t worstAt = 0;
  for (size_t i = from; i < out.size(); ++i) {
    const int expected = i < kDelay ? 0 : in[i - kDelay];
    const int difference = std::abs(out[i] - expected);
    if (difference > worst) {
      worst = difference;
      worstAt = i;
    }
  }
  EXPECT_LE(worst, tolerance) << "at sample " << worstAt;
}

TEST(ResidualEchoSuppressorTest, WithoutEchoItReconstructsTheInputExactlyAHopLate) {
  ResidualEchoSuppressor suppressor;
  ASSERT_TRUE(suppressor.ok());
  std::vector<float> signal = SpeechLike(16000, 0.1, 1, 0.0);
  for (size_t i = 0; i < signal.size(); ++i) {
    signal[i] += static_cast<float>(0.3 * std::sin(2.0 * kPi * 1000.0 * i / kRate));
  }
  const std::vector<int16_t> in = ToPcm(signal);
  ExpectDelayedCopy(in, Suppress(suppressor, in, in), 0, 1);
}

struct Room {
  std::vector<int16_t> microphone;
  std::vector<int16_t> error;     // what a linear canceller leaves: residual, noise, talker
  std::vector<int16_t> residual;  // the echo in it
  std::vector<int16_t> talker;
  std::vector<int16_t> noise;
};

// The canceller's echo estimate is speech-like at -20 dBFS; it leaves 25 dB less echo, heard a
// few samples later (the residual is not the estimate's copy), over noise at -70 dBFS; a
// near-end talker at -26 dBFS may speak from `talkFrom` seconds on.
Room MakeRoom(double seconds, double talkFrom) {
  const size_t n = static_cast<size_t>(seconds * kRate);
  const std::vector<float> echo = SpeechLike(n, 0.1, 2, 0.0);
  const std::vector<float> near = SpeechLike(n, 0.05, 3, 1.3);
  std::mt19937 random(4);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> residual(n);
  std::vector<float> talker(n);
  std::vector<float> noise(n);
  std::vector<float> error(n);
  std::vector<float> microphone(n);
  for (size_t i = 0; i < n; ++i) {
    residual[i] = i >= 3 ? 0.056f * (0.7f * echo[i - 3] + 0.3f * echo[i]) : 0.0f;
    talker[i] = static_cast<double>(i) >= talkFrom * kRate ? near[i] : 0.0f;
    noise[i] = 3.2e-4f * gauss(random);
    error[i] = residual[i] + talker[i] + noise[i];
    microphone[i] = echo[i] + error[i];
  }
  return {ToPcm(microphone), ToPcm(error), ToPcm(residual), ToPcm(talker), ToPcm(noise)};
}

TEST(ResidualEchoSuppressorTest, TakesOutTheEchoTheLinearFilterLeftAndKeepsTheNoise) {
  ResidualEchoSuppressor suppressor;
  ASSERT_TRUE(suppressor.ok());
  const Room room = MakeRoom(6.0, 1e9);
  const std::vector<int16_t> out = Suppress(suppressor, room.microphone, room.error);
  // Over the last three seconds, against the residual it was given (a hop earlier).
  const size_t from = 3 * 16000;
  const size_t to = out.size();
  const double residualDb = EnergyDb(room.residual, from - kDelay, to - kDelay);
  const double outDb = EnergyDb(out, from, to);
  EXPECT_GE(residualDb - outDb, 15.0) << "residual " << residualDb << " dB, out " << outDb;
  // What is left is the background noise, near its own level: it is not taken down with the
  // echo, or it would come and go with the far end's speech (a little goes in the hops after
  // each syllable, which this echo ends without a room's tail).
  EXPECT_NEAR(outDb, EnergyDb(room.noise, from - kDelay, to - kDelay), 1.5);
}

TEST(ResidualEchoSuppressorTest, ANearEndTalkerDuringTheEchoKeepsItsLevel) {
  ResidualEchoSuppressor suppressor;
  ASSERT_TRUE(suppressor.ok());
  const Room room = MakeRoom(7.0, 3.0);
  const std::vector<int16_t> out = Suppress(suppressor, room.microphone, room.error);
  const size_t from = static_cast<size_t>(3.5 * 16000);
  const size_t to = out.size();
  const double talkerDb = EnergyDb(room.talker, from - kDelay, to - kDelay);
  const double outDb = EnergyDb(out, from, to);
  EXPECT_NEAR(outDb, talkerDb, 1.0);
}

TEST(ResidualEchoSuppressorTest, SilenceAndFullScaleLeaveItWorking) {
  ResidualEchoSuppressor suppressor;
  ASSERT_TRUE(suppressor.ok());
  // Digital silence gives silence.
  const std::vector<int16_t> silence(16000, 0);
  const std::vector<int16_t> quiet = Suppress(suppressor, silence, silence);
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](int16_t s) { return s == 0; }));
  // Full scale: square waves and clipped noise, an echo estimate twice the largest sample (the
  // output is the negated microphone), and both at once.
  std::vector<int16_t> microphone(32000);
  std::vector<int16_t> error(32000);
  std::mt19937 random(5);
  for (size_t i = 0; i < microphone.size(); ++i) {
    const int16_t square = (i / 7) % 2 == 0 ? 32767 : -32768;
    microphone[i] = square;
    error[i] = i < 16000 ? static_cast<int16_t>(-square - 1) : static_cast<int16_t>(random());
  }
  Suppress(suppressor, microphone, error);
  // Then a plain talker with no echo: nothing is left over from the extremes (no NaN, no stuck
  // gain), so within a second the output is the input again.
  const std::vector<int16_t> talker = ToPcm(SpeechLike(32000, 0.1, 6, 0.0));
  const std::vector<int16_t> out = Suppress(suppressor, talker, talker);
  ExpectDelayedCopy(talker, out, 16000, 1);
}

// The canceller's output keeps one timeline whether a frame has its reference or not, and it is
// as late as DelaySamples() says, for each choice of suppression.
TEST(EchoCancellerTest, OutputIsTheReportedDelayLateWithAndWithoutReference) {
  struct Case {
    bool residual;
    bool noise;
    size_t delay;
  } cases[] = {{true, false, 80}, {true, true, 160}, {false, true, 160}, {false, false, 0}};
  const std::vector<int16_t> microphone = ToPcm(SpeechLike(48000, 0.2, 7, 0.0));
  const std::vector<int16_t> reference = ToPcm(SpeechLike(48000, 0.2, 8, 0.5));  // not heard
  for (const Case& c : cases) {
    EchoCanceller canceller(c.residual, c.noise);
    ASSERT_TRUE(canceller.ok());
    EXPECT_EQ(canceller.DelaySamples(), c.delay);
    std::vector<int16_t> out(microphone.size());
    for (size_t at = 0; at + kFrame <= microphone.size(); at += kFrame) {
      // Half a second with the reference, half a second without, and so on.
      if ((at / 8000) % 2 == 0) {
        canceller.Process(&microphone[at], &reference[at], &out[at]);
      } else {
        canceller.PassThrough(&microphone[at], &out[at]);
      }
    }
    // In each half second (after the first), the lag at which the output best matches the
    // microphone.
    for (size_t from = 8000; from + 8000 <= microphone.size(); from += 8000) {
      size_t bestLag = 0;
      double best = -1.0;
      for (size_t lag = 0; lag <= 320; ++lag) {
        double sum = 0.0;
        for (size_t i = from; i < from + 8000; ++i) {
          sum += static_cast<double>(out[i]) * microphone[i - lag];
        }
        if (sum > best) {
          best = sum;
          bestLag = lag;
        }
      }
      EXPECT_EQ(bestLag, c.delay) << "residual " << c.residual << ", noise " << c.noise
                                  << ", from sample " << from;
    }
  }
}

}  // namespace
}  // namespace sonavel::platform::dmo::test
