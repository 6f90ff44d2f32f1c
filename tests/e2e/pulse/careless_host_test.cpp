// Careless hosts on a real server: calls from inside the callback, a callback replaced while
// blocks arrive, and a callback too slow for the stream.
#include <atomic>
#include <memory>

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
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

}  // namespace
}  // namespace sonavel::test::pulse
