// Captures from device 0 with the C++ class until a few blocks arrived; prints the count.
#include <sonavel/sonavel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  // Declared before the capture, so it is destroyed after it: the callback holds a reference to
  // it.
  std::atomic<int> blocks{0};
  SonavelInterface capture;
  int count = 0;
  // The count is asked for only once Init has succeeded; otherwise the message shows 0.
  if (capture.Init() != kCaptureOk || capture.GetLoopbackDeviceNum(count) != kCaptureOk ||
      count < 1) {
    std::fprintf(stderr, "no audio system or no device (%d)\n", count);
    return 1;
  }
  capture.RegisterDataCallBackFun([&blocks](char*, int, int64_t, int64_t) -> long {
    blocks.fetch_add(1);
    return 0;
  });
  if (capture.SetLoopbackDevice(0) != kCaptureOk || capture.StartLoopback() != kCaptureOk) {
    std::fprintf(stderr, "the capture did not start\n");
    return 1;
  }
  // Gives up after 3000 waits of 10 ms, at least 30 seconds.
  for (int waited = 0; blocks.load() < 10 && waited < 3000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends the capture before the count is printed and compared.
  capture.UnInit();
  std::printf("find_package consumer: %d devices, %d blocks\n", count, blocks.load());
  return blocks.load() >= 10 ? 0 : 1;
}
