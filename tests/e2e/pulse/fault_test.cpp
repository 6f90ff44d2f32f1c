// A server that dies ends the capture with a recording error; stopping and closing still work,
// and nothing hangs.
#include "e2e/pulse/pulse_e2e_fixture.h"
#include "platform/core_audio/result_codes.h"
#include "support/trace_capture.h"

namespace sonavel::test::pulse {
namespace {

using FaultTest = PulseEndToEndTest;

constexpr const char* kRecordingErrorLine =
    "kRecordingError message posted: capturing thread has ended pre-maturely";

// Runs `call` and checks that it took less than a second.
template <class Call>
long Quickly(const Call& call) {
  const Clock::time_point start = Clock::now();
  const long result = call();
  EXPECT_LT(MillisecondsSince(start), 1000.0) << "a call blocked";
  return result;
}

// A sink unloaded while it is captured: tests/e2e/device_loss, the same suite on every backend.

TEST_F(FaultTest, AServerThatDiesMidCaptureEndsItAndNothingHangs) {
  test::TraceCapture trace;
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(StartCapture(capture, "sonavel_sink_a", 48000, 2, &collector), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(5));

  ASSERT_TRUE(ControlServer("kill"));
  // Timed from when the server is gone.
  const Clock::time_point killed = Clock::now();
  EXPECT_TRUE(trace.WaitFor(kRecordingErrorLine, 3000));
  EXPECT_LT(MillisecondsSince(killed), 1000.0);
  int count = 0;
  Quickly([&] { return capture.GetLoopbackDeviceNum(count); });
  LoopbackStatus status{};
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackDeviceLost);
  EXPECT_EQ(Quickly([&] { return capture.StopLoopback(); }), kCaptureOk);
  EXPECT_EQ(Quickly([&] { return capture.UnInit(); }), kCaptureOk);

  // Without a server, opening the audio system gives up at once.
  SonavelInterface another;
  Quickly([&] { return another.Init(); });
  EXPECT_EQ(another.UnInit(), kCaptureOk);
  ASSERT_TRUE(ControlServer("start"));
}

}  // namespace
}  // namespace sonavel::test::pulse
