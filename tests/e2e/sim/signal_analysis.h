// Frequency and level of captured tones.
#ifndef SONAVEL_TESTS_E2E_SIM_SIGNAL_ANALYSIS_H_
#define SONAVEL_TESTS_E2E_SIM_SIGNAL_ANALYSIS_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonavel {
namespace e2e {

// Every `stride`-th sample from `offset`: one channel of interleaved audio.
inline std::vector<double> Channel(const std::vector<int16_t>& samples, size_t stride,
                                   size_t offset) {
  std::vector<double> channel;
  for (size_t i = offset; i < samples.size(); i += stride) {
    channel.push_back(samples[i] / 32768.0);
  }
  return channel;
}

// The frequency of a tone from its rising zero crossings, interpolated between samples.
inline double ToneFrequency(const std::vector<double>& signal, double sampleRate) {
  double first = -1;
  double last = -1;
  int crossings = 0;
  for (size_t i = 1; i < signal.size(); ++i) {
    if (signal[i - 1] < 0 && signal[i] >= 0) {
      const double at = static_cast<double>(i - 1) + -signal[i - 1] / (signal[i] - signal[i - 1]);
      if (first < 0) {
        first = at;
      } else {
        ++crossings;
      }
      last = at;
    }
  }
  return crossings == 0 ? 0 : crossings * sampleRate / (last - first);
}

inline double RmsDbfs(const std::vector<double>& signal) {
  double sum = 0;
  for (const double value : signal) {
    sum += value * value;
  }
  return 10 * std::log10(sum / static_cast<double>(signal.size()));
}

}  // namespace e2e
}  // namespace sonavel

#endif  // SONAVEL_TESTS_E2E_SIM_SIGNAL_ANALYSIS_H_
