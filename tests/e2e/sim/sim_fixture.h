// The fixture of the end-to-end tests: the simulated engine installed as the process's backend,
// reset to its default set-up, and after every test a check that nothing the library obtained
// was left behind.
#ifndef SONAVEL_TESTS_E2E_SIM_SIM_FIXTURE_H_
#define SONAVEL_TESTS_E2E_SIM_SIM_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "sonavel/sonavel.h"
#include "support/leak_check.h"

namespace sonavel {
namespace e2e {

namespace sim = platform::sim;

using test::Eventually;

class SimEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { leaks_.Begin(); }

  void TearDown() override {
    // Threads end asynchronously after their owners signalled them; give them a moment.
    EXPECT_TRUE(Eventually([] { return platform::testing::RunningThreads() == 0; }))
        << platform::testing::RunningThreads() << " threads still running";
    leaks_.ExpectNothingLeft();
    EXPECT_EQ(platform::testing::ComInitializedThreads(), 0);
    sim::Engine().Reset();
  }

 private:
  test::SimLeakCheck leaks_;
};

// Collects the blocks the host callback receives (on the capture thread).
class BlockCollector {
 public:
  BlockCollector() {
    bytes_.reserve(1 << 22);
    lengths_.reserve(4096);
  }

  LoopbackDataCallback Callback() {
    return [this](char* data, int length, int64_t first, int64_t second) -> long {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_.insert(bytes_.end(), data, data + length);
      lengths_.push_back(length);
      zeroTimes_ = zeroTimes_ && first == 0 && second == 0;
      changed_.notify_all();
      return 0;
    };
  }

  bool WaitForBlocks(size_t count, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return lengths_.size() >= count; });
  }

  size_t Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lengths_.size();
  }
  std::vector<int> Lengths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lengths_;
  }
  std::vector<int16_t> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int16_t> samples(bytes_.size() / 2);
    std::memcpy(samples.data(), bytes_.data(), samples.size() * 2);
    return samples;
  }
  bool TimesWereZero() {
    std::lock_guard<std::mutex> lock(mutex_);
    return zeroTimes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char> bytes_;
  std::vector<int> lengths_;
  bool zeroTimes_ = true;
};

// A stereo signal whose frame n carries n: the low 16 bits on the left, the high on the right.
inline std::vector<int16_t> CountingStereo(uint32_t frames) {
  std::vector<int16_t> samples(2 * size_t{frames});
  for (uint32_t n = 0; n < frames; ++n) {
    samples[2 * n] = static_cast<int16_t>(n & 0xFFFF);
    samples[2 * n + 1] = static_cast<int16_t>(n >> 16);
  }
  return samples;
}

inline uint32_t FrameCount(const std::vector<int16_t>& stereo, size_t frame) {
  return static_cast<uint16_t>(stereo[2 * frame]) |
         (static_cast<uint32_t>(static_cast<uint16_t>(stereo[2 * frame + 1])) << 16);
}

// Opens a loopback capture through the facade as a host does; kCaptureOk or the failing result.
inline long StartCapture(SonavelInterface& capture, int device, int rate, int channels,
                         BlockCollector* collector,
                         CaptureConverter converter = kConverterSincFastest) {
  long result = capture.Init();
  if (result == kCaptureOk && converter != kConverterSincFastest) {
    CaptureOptions options;
    options.converter = converter;
    result = capture.SetCaptureOptions(options);
  }
  if (result == kCaptureOk) {
    result = capture.SetLoopBackSampleRate(rate);
  }
  if (result == kCaptureOk) {
    result = capture.SetLoopBackChannels(channels);
  }
  if (result == kCaptureOk) {
    result = capture.RegisterDataCallBackFun(collector->Callback());
  }
  if (result == kCaptureOk) {
    result = capture.SetLoopbackDevice(device);
  }
  if (result == kCaptureOk) {
    result = capture.StartLoopback();
  }
  return result;
}

}  // namespace e2e
}  // namespace sonavel

#endif  // SONAVEL_TESTS_E2E_SIM_SIM_FIXTURE_H_
