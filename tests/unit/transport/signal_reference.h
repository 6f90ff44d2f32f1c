// Reference conversions and in-band comparisons for the transport's converted output.
#ifndef SONAVEL_TESTS_UNIT_TRANSPORT_SIGNAL_REFERENCE_H_
#define SONAVEL_TESTS_UNIT_TRANSPORT_SIGNAL_REFERENCE_H_

#include <samplerate.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace sonavel {
namespace test {

// One channel of interleaved 16-bit frames as floats of full scale 32768, or the mean of all
// channels when channel is -1.
inline std::vector<float> ChannelAsFloat(const std::vector<int16_t>& frames, int channels,
                                         int channel) {
  std::vector<float> out(frames.size() / channels);
  for (size_t i = 0; i < out.size(); ++i) {
    double v = 0;
    if (channel < 0) {
      for (int c = 0; c < channels; ++c) {
        v += frames[i * channels + c];
      }
      v /= channels;
    } else {
      v = frames[i * channels + channel];
    }
    out[i] = static_cast<float>(v / 32768.0);
  }
  return out;
}

// The whole signal through libsamplerate's best converter at the exact ratio, in one call.
inline std::vector<float> BestQualityReference(const std::vector<float>& in, uint32_t inRate,
                                               uint32_t outRate) {
  std::vector<float> out(in.size() * outRate / inRate + 64);
  SRC_DATA data{};
  data.data_in = in.data();
  data.data_out = out.data();
  data.input_frames = static_cast<long>(in.size());
  data.output_frames = static_cast<long>(out.size());
  data.end_of_input = 1;
  data.src_ratio = static_cast<double>(outRate) / inRate;
  if (src_simple(&data, SRC_SINC_BEST_QUALITY, 1) != 0) {
    return {};
  }
  out.resize(static_cast<size_t>(data.output_frames_gen));
  return out;
}

// Low-pass at cutoff (cycles per sample) with a 255-tap Blackman-windowed sinc, unity at DC.
inline std::vector<double> LowPass(const std::vector<double>& in, double cutoff) {
  constexpr int kTaps = 255;
  std::vector<double> h(kTaps);
  double sum = 0;
  for (int i = 0; i < kTaps; ++i) {
    const double n = i - (kTaps - 1) / 2.0;
    const double window = 0.42 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)) +
                          0.08 * std::cos(4 * M_PI * i / (kTaps - 1));
    h[i] = (n == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * n) / (M_PI * n)) * window;
    sum += h[i];
  }
  std::vector<double> out(in.size(), 0.0);
  for (size_t i = kTaps; i < in.size(); ++i) {
    double acc = 0;
    for (int k = 0; k < kTaps; ++k) {
      acc += h[k] * in[i - k];
    }
    out[i] = acc / sum;
  }
  return out;
}

// Signal-to-noise ratio in dB of got against reference below cutoff (cycles per sample), over
// reference frames [from, to); got's frame j + delay is the reference's frame j. got is in
// 16-bit units of full scale 32767 (the transport's output scale), the reference in floats.
inline double InBandSnrDb(const std::vector<float>& reference, const std::vector<int16_t>& got,
                          size_t delay, size_t from, size_t to, double cutoff) {
  std::vector<double> r(to - from), g(to - from);
  for (size_t i = from; i < to; ++i) {
    r[i - from] = reference[i];
    g[i - from] = got[i + delay] / 32767.0;
  }
  const std::vector<double> rl = LowPass(r, cutoff);
  const std::vector<double> gl = LowPass(g, cutoff);
  double signal = 0, noise = 0;
  for (size_t i = 300; i < rl.size(); ++i) {
    signal += rl[i] * rl[i];
    noise += (gl[i] - rl[i]) * (gl[i] - rl[i]);
  }
  return 10 * std::log10(signal / noise);
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_TRANSPORT_SIGNAL_REFERENCE_H_
