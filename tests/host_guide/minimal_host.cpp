// A complete host: lists the output devices, captures two seconds of what device 0 plays as
// 16 kHz mono, and reports what arrived. Build: g++ -std=c++17 minimal_host.cpp -lsonavel
#include <sonavel/sonavel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr int kChannels = 1;
constexpr int kSeconds = 2;

// Written on the library's capture thread, read by main once the capture has stopped.
struct Recording {
  std::vector<char> bytes;  // allocated up front: the callback must not allocate
  std::atomic<size_t> used{0};
  std::atomic<int> blocks{0};
};

bool Succeeded(const char* call, long result) {
  if (result != kCaptureOk) {
    std::fprintf(stderr, "%s failed: %ld\n", call, result);
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // Declared before the capture object, so that it outlives every callback.
  Recording recording;
  recording.bytes.resize(size_t{kRate} * kChannels * 2 * (kSeconds + 1));

  SonavelInterface capture;
  if (!Succeeded("Init", capture.Init())) {
    return 1;
  }
  int count = 0;
  capture.GetLoopbackDeviceNum(count);
  for (int index = 0; index < count; ++index) {
    char name[128];
    char id[128];
    capture.LoopbackDeviceName(index, name, id);
    std::printf("%d: %s [%s]\n", index, name, id);
  }
  if (count <= 0) {
    std::fprintf(stderr, "no output device\n");
    return 1;
  }

  if (!Succeeded("SetLoopBackSampleRate", capture.SetLoopBackSampleRate(kRate)) ||
      !Succeeded("SetLoopBackChannels", capture.SetLoopBackChannels(kChannels))) {
    return 1;
  }
  capture.RegisterDataCallBackFun([&recording](char* data, int length, int64_t, int64_t) -> long {
    // The capture thread, every 10 ms: copy the block and return. Never block here.
    const size_t at = recording.used.load(std::memory_order_relaxed);
    if (at + static_cast<size_t>(length) <= recording.bytes.size()) {
      std::memcpy(recording.bytes.data() + at, data, static_cast<size_t>(length));
      recording.used.store(at + static_cast<size_t>(length), std::memory_order_release);
    }
    recording.blocks.fetch_add(1, std::memory_order_relaxed);
    return 0;
  });
  if (!Succeeded("SetLoopbackDevice", capture.SetLoopbackDevice(0)) ||
      !Succeeded("StartLoopback", capture.StartLoopback())) {
    return 1;  // the destructor releases what was opened
  }
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  Succeeded("StopLoopback", capture.StopLoopback());
  capture.UnInit();  // no callback runs after this returns

  const size_t bytes = recording.used.load(std::memory_order_acquire);
  std::printf("%d blocks, %.2f s of %d Hz mono%s\n", recording.blocks.load(),
              static_cast<double>(bytes) / (2.0 * kChannels * kRate), kRate,
              bytes == 0 ? " (nothing was playing)" : "");
  return 0;
}
