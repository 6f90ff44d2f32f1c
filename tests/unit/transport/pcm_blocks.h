// Blocks of test PCM and a callback that keeps what the transport delivers.
#ifndef SONAVEL_TESTS_UNIT_TRANSPORT_PCM_BLOCKS_H_
#define SONAVEL_TESTS_UNIT_TRANSPORT_PCM_BLOCKS_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sonavel/sonavel.h"
#include "transport/audio_process_transport.h"

namespace sonavel {
namespace test {

// Interleaved frames whose samples tell frame and channel apart.
inline std::vector<int16_t> NumberedBlock(uint32_t frames, uint8_t channels) {
  std::vector<int16_t> block(static_cast<size_t>(frames) * channels);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint8_t c = 0; c < channels; ++c) {
      block[static_cast<size_t>(f) * channels + c] = static_cast<int16_t>(f * 8 + c * 3000 - 9000);
    }
  }
  return block;
}

// A sine per channel (frequencies[c], amplitude in full-scale units), continuing from
// firstFrame so that consecutive blocks form one signal.
inline std::vector<int16_t> ToneBlock(uint32_t frames, uint32_t rate,
                                      const std::vector<double>& frequencies, double amplitude,
                                      uint64_t firstFrame) {
  const size_t channels = frequencies.size();
  std::vector<int16_t> block(frames * channels);
  for (uint32_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(firstFrame + f) / rate;
    for (size_t c = 0; c < channels; ++c) {
      block[f * channels + c] = static_cast<int16_t>(
          std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * frequencies[c] * t)));
    }
  }
  return block;
}

// Keeps every delivered block.
struct Deliveries {
  std::vector<std::vector<int16_t>> blocks;
  std::vector<int> lengths;
  std::vector<const char*> pointers;

  LoopbackDataCallback Callback() {
    return [this](char* data, int length, int64_t first, int64_t second) -> long {
      EXPECT_EQ(first, 0);
      EXPECT_EQ(second, 0);
      pointers.push_back(data);
      lengths.push_back(length);
      std::vector<int16_t> samples(static_cast<size_t>(length) / 2);
      if (!samples.empty()) {
        std::memcpy(samples.data(), data, samples.size() * 2);
      }
      blocks.push_back(std::move(samples));
      return 0;
    };
  }

  // All delivered samples in order.
  std::vector<int16_t> Stream() const {
    std::vector<int16_t> all;
    for (const auto& b : blocks) {
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }
};

inline int32_t Deliver(AudioProcessTransport& transport, const std::vector<int16_t>& block,
                       uint8_t channels, uint32_t rate) {
  uint32_t newMicLevel = 0;
  return transport.OnRecordedData(block.data(), static_cast<uint32_t>(block.size() / channels),
                                  static_cast<uint8_t>(2 * channels), channels, rate, 0, 0, 0,
                                  false, newMicLevel);
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_TRANSPORT_PCM_BLOCKS_H_
