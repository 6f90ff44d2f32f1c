// Careless hosts on a real server: calls from inside the callback, a callback replaced while
// blocks arrive, and a callback too slow for the stream.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "e2e/pulse/pulse_e2e_fixture.h"
#include "support/trace_capture.h"

namespace sonavel::test::pulse {
namespace {

using CarelessHostTest = PulseEndToEndTest;

TEST_F(CarelessHostTest, TheCallbackIsReplacedSafelyAndInitAndUnInitFromItAreRefused) {
  SonavelInterface capture;
  BlockCollector collector;
  ASSERT_EQ(StartCapture(capture, "sonavel_sink_a", 0, 0, &collector), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(3));

  // Each callback's state is freed right after its replacement returned (ASan catches a late
  // call; the flag counts it in the other builds).
  struct State {
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0};
  };
  std::atomic<int> lateCalls{0};
  std::atomic<long> initResult{-1};
  std::atomic<long> unInitResult{-1};
  std::unique_ptr<State> current;
  for (int round = 0; round < 20; ++round) {
    auto next = std::make_unique<State>();
    State* const state = next.get();
    ASSERT_EQ(capture.RegisterDataCallBackFun([&, state](char*, int, int64_t, int64_t) -> long {
      if (state->retired.load()) {
        lateCalls.fetch_add(1);
      }
      if (state->calls.fetch_add(1) == 0 && initResult.load() == -1) {
        initResult = capture.Init();
        unInitResult = capture.UnInit();
      }
      return 0;
    }),
              kCaptureOk);
    if (current) {
      current->retired = true;
    }
    current = std::move(next);
    ASSERT_TRUE(Eventually([&] { return current->calls.load() > 0; }, 3000));
  }
  EXPECT_EQ(initResult.load(), kCaptureCalledFromCallback);
  EXPECT_EQ(unInitResult.load(), kCaptureCalledFromCallback);
  ASSERT_EQ(capture.RegisterDataCallBackFun(LoopbackDataCallback()), kCaptureOk);
  current->retired = true;
  // A fresh callback that is called proves the capture thread has gone on past the replacement;
  // what the retired one got until then is what counts.
  std::atomic<int> probeCalls{0};
  ASSERT_EQ(capture.RegisterDataCallBackFun([&probeCalls](char*, int, int64_t, int64_t) -> long {
    probeCalls.fetch_add(1);
    return 0;
  }),
            kCaptureOk);
  ASSERT_TRUE(Eventually([&] { return probeCalls.load() >= 3; }, 3000));
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(CarelessHostTest, ASlowCallbacksLossesAreCounted) {
  test::TraceCapture trace;
  SonavelInterface capture;
  BlockCollector collector;
  ASSERT_EQ(StartCapture(capture, "sonavel_sink_a", 0, 0, &collector), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(3));
  ASSERT_EQ(capture.RegisterDataCallBackFun([](char*, int, int64_t, int64_t) -> long {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
  }),
            kCaptureOk);
  LoopbackCounters counters{};
  EXPECT_TRUE(Eventually(
      [&] {
        return capture.GetLoopbackCounters(counters) == kCaptureOk &&
               counters.framesDroppedHostTooSlow > 0;
      },
      8000));
  EXPECT_TRUE(trace.WaitFor("frames dropped: the host's callback is too slow"));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  ASSERT_EQ(capture.GetLoopbackCounters(counters), kCaptureOk);
  EXPECT_GT(counters.blocksDelivered, 3u);
  LoopbackStatus status{};
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackStopped);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

// The tool, when the device it captures goes away before the time is up: the cause, and a
// failure.
TEST_F(CarelessHostTest, TheToolNamesALostDeviceAndFails) {
#ifndef SONAVEL_CAPTURE_TOOL
  GTEST_SKIP() << "sonavel-capture is not part of this build";
#else
  TemporarySink sink("sonavel_sink_tool_gone");
  ASSERT_TRUE(sink.loaded());
  int index = -1;
  {
    SonavelInterface probe;
    ASSERT_EQ(probe.Init(), kCaptureOk);
    index = DeviceIndex(probe, sink.name());
  }
  ASSERT_GE(index, 0);
  const char* tmp = std::getenv("TMPDIR");
  const std::string out = std::string(tmp != nullptr ? tmp : "/tmp") + "/sonavel-tool-gone-" +
                          std::to_string(::getpid()) + ".wav";
  const std::string command = std::string("'") + SONAVEL_CAPTURE_TOOL +
                              "' --backend pulse --quiet --seconds 5 --device " +
                              std::to_string(index) + " --out '" + out + "' 2>&1";
  FILE* tool = popen(command.c_str(), "r");
  ASSERT_NE(tool, nullptr);
  // Captured audio reaches the file while the tool runs.
  const bool capturing = Eventually(
      [&] {
        struct stat info {};
        return ::stat(out.c_str(), &info) == 0 && info.st_size > 44 + 9600;
      },
      5000);
  sink.Unload();
  std::string output;
  char buffer[4096];
  size_t read;
  while ((read = fread(buffer, 1, sizeof buffer, tool)) > 0) {
    output.append(buffer, read);
  }
  const int status = pclose(tool);
  std::remove(out.c_str());
  ASSERT_TRUE(capturing) << output;
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_NE(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("the capture ended early: the device was lost (platform result "
                        "0x88890004)"),
            std::string::npos)
      << output;
#endif
}

}  // namespace
}  // namespace sonavel::test::pulse
