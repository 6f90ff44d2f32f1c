// Collects the blocks a facade capture hands to the host callback (on the capture thread), and
// starts such a capture as a host does.
//
//   sonavel::test::BlockCollector blocks;
//   ASSERT_EQ(StartCapture(capture, 0, 48000, 2, &blocks), kCaptureOk);
//   ASSERT_TRUE(blocks.WaitForBlocks(10));
#ifndef SONAVEL_TESTS_SUPPORT_BLOCK_COLLECTOR_H_
#define SONAVEL_TESTS_SUPPORT_BLOCK_COLLECTOR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sonavel/sonavel.h"

namespace sonavel {
namespace test {

class BlockCollector {
 public:
  using Clock = std::chrono::steady_clock;

  // Room for a few tens of seconds, so that the callback does not allocate while it collects.
  BlockCollector() {
    bytes_.reserve(1 << 22);
    lengths_.reserve(4096);
    arrivals_.reserve(4096);
  }

  LoopbackDataCallback Callback() {
    return [this](char* data, int length, int64_t first, int64_t second) -> long {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_.insert(bytes_.end(), data, data + length);
      lengths_.push_back(length);
      arrivals_.push_back(Clock::now());
      zeroTimes_ = zeroTimes_ && first == 0 && second == 0;
      changed_.notify_all();
      return 0;
    };
  }

  // True once `count` blocks have arrived in all.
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
  std::vector<Clock::time_point> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  // True while every block came with both time arguments zero.
  bool TimesWereZero() {
    std::lock_guard<std::mutex> lock(mutex_);
    return zeroTimes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char> bytes_;
  std::vector<int> lengths_;
  std::vector<Clock::time_point> arrivals_;
  bool zeroTimes_ = true;
};

// Options, format, callback, device and start on an initialised capture, as a host does;
// kCaptureOk or the first failing result.
inline long StartInitializedCapture(SonavelInterface& capture, int device, int rate, int channels,
                                    BlockCollector* collector,
                                    CaptureConverter converter = kConverterSincFastest,
                                    uint32_t latencyMs = 0) {
  long result = kCaptureOk;
  if (converter != kConverterSincFastest || latencyMs != 0) {
    CaptureOptions options;
    options.converter = converter;
    options.latencyMs = latencyMs;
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

// Init and then StartInitializedCapture.
inline long StartCapture(SonavelInterface& capture, int device, int rate, int channels,
                         BlockCollector* collector,
                         CaptureConverter converter = kConverterSincFastest) {
  const long result = capture.Init();
  return result == kCaptureOk
             ? StartInitializedCapture(capture, device, rate, channels, collector, converter)
             : result;
}

// The index of the output device with this guid in the facade's list, -1 when missing.
inline int DeviceIndex(SonavelInterface& capture, const std::string& guid) {
  int count = 0;
  if (capture.GetLoopbackDeviceNum(count) != kCaptureOk) {
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    char name[128] = {};
    char id[128] = {};
    if (capture.LoopbackDeviceName(i, name, id) == kCaptureOk && guid == id) {
      return i;
    }
  }
  return -1;
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_BLOCK_COLLECTOR_H_
