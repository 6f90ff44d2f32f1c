// What wine cannot do, as a host meets it: loopback (wine opens the stream but refuses its
// capture client with AUDCLNT_E_WRONG_ENDPOINT_TYPE) and the voice-capture DMO (not
// registered). Each fails at once with a clear result and a traced reason, starts no capture
// thread, leaves no handle or thread behind and takes no time to say so.
#include <chrono>

#include "sonavel/sonavel.h"
#include "support/block_collector.h"
#include "support/elapsed.h"
#include "support/trace_capture.h"
#include "windows/wine_smoke.h"

namespace sonavel::test::wine {
namespace {

// Generous for a loaded machine; a hang would take ctest's whole time limit.
constexpr double kClearFailureMs = 10000;

struct LoopbackChoice {
  const char* name;
  std::function<long(SonavelInterface&)> select;
};

void PrintTo(const LoopbackChoice& choice, std::ostream* out) {
  *out << choice.name;
}

class WineLoopback : public ::testing::TestWithParam<LoopbackChoice> {};

TEST_P(WineLoopback, FailsAtOnceWithTheReasonAndLeavesNothing) {
  TraceCapture trace;
  ::testing::internal::CaptureStdout();
  BlockCollector blocks;
  auto cycle = [&] {
    const Clock::time_point start = Clock::now();
    SonavelInterface capture;
    ASSERT_EQ(capture.Init(), kCaptureOk);
    ASSERT_EQ(capture.SetLoopBackSampleRate(48000), kCaptureOk);
    ASSERT_EQ(capture.SetLoopBackChannels(2), kCaptureOk);
    ASSERT_EQ(capture.RegisterDataCallBackFun(blocks.Callback()), kCaptureOk);
    EXPECT_EQ(GetParam().select(capture), kCaptureInitLoopbackFailed);
    // Nothing was opened that could start.
    EXPECT_EQ(capture.StartLoopback(), kCaptureStartStopFailed);
    LoopbackStatus status{};
    EXPECT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
    EXPECT_EQ(status.state, kLoopbackIdle);
    EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
    EXPECT_EQ(capture.UnInit(), kCaptureOk);
    EXPECT_LT(MillisecondsSince(start), kClearFailureMs);
  };
  ExpectCyclesLeaveNothing(cycle);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(blocks.Blocks(), 0u);
  EXPECT_EQ(printed.find("Capture Error!"), std::string::npos)
      << "a capture thread ran: " << printed;
  EXPECT_TRUE(trace.Contains("Core Audio method failed (hr=0x88890003)"));
  EXPECT_TRUE(trace.Contains(
      "Error details: The operation is not valid for the data flow of this audio endpoint."));
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayToChooseTheDevice, WineLoopback,
    ::testing::Values(LoopbackChoice{"DefaultDeviceByIndex",
                                     [](SonavelInterface& capture) {
                                       int index = -1;
                                       capture.GetDefaultLoopbackDevice(index);
                                       return capture.SetLoopbackDevice(index);
                                     }},
                      LoopbackChoice{"SinkBByIndex",
                                     [](SonavelInterface& capture) {
                                       int count = 0;
                                       capture.GetLoopbackDeviceNum(count);
                                       for (int i = 0; i < count; ++i) {
                                         char name[128] = {};
                                         char guid[128] = {};
                                         capture.LoopbackDeviceName(i, name, guid);
                                         if (std::string(name) == kSinkB) {
                                           return capture.SetLoopbackDevice(i);
                                         }
                                       }
                                       return static_cast<long>(kCaptureNoObject);
                                     }},
                      LoopbackChoice{"FollowingTheDefault",
                                     [](SonavelInterface& capture) {
                                       return capture.SetLoopbackDefaultDevice();
                                     }}),
    [](const ::testing::TestParamInfo<LoopbackChoice>& testCase) { return testCase.param.name; });

// The module's own loopback calls, as the facade makes them, give the same answer.
TEST(WineLoopbackModule, InitLoopbackFailsAndStartRefuses) {
  ModuleRef module(kWindowsCoreAudio);
  ASSERT_NE(module.get(), nullptr);
  ASSERT_EQ(module->Init(), 0);
  const int sink = DeviceIndex(module.get(), true, kSinkA);
  ASSERT_GE(sink, 0);
  bool available = false;
  EXPECT_EQ(module->LoopbackIsAvailable(available), 0);
  ASSERT_EQ(module->SetLoopbackDevice(static_cast<uint16_t>(sink)), 0);
  EXPECT_EQ(module->InitLoopback(), -1);
  EXPECT_FALSE(module->LoopbackIsInitialized());
  EXPECT_EQ(module->StartLoopback(), -1);
  EXPECT_FALSE(module->LoopbackIsStarted());
  // The microphone side of the same module is unharmed: it still opens a stream.
  const int microphone = DeviceIndex(module.get(), false, kMicrophone);
  ASSERT_GE(microphone, 0);
  ASSERT_EQ(module->SetRecordingDevice(static_cast<uint16_t>(microphone)), 0);
  EXPECT_EQ(module->InitRecording(), 0);
}

// Wine lists no applications (its session managers know no such list), so none can be chosen.
TEST(WineLoopbackApplications, NoneAreListedAndChoosingOneFails) {
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  int count = -1;
  EXPECT_EQ(capture.GetLoopbackApplicationNum(count), kCaptureOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(capture.SetLoopbackApplication(0), kCaptureSetDeviceFailed);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

// The voice-capture DMO is not registered: the device traces why when it is made, refuses to
// turn echo cancellation on, and records from the microphone without it.
TEST(WineEchoCancellation, TheMissingDmoIsRefusedClearlyAndRecordingStillWorks) {
  TraceCapture trace;
  auto cycle = [&] {
    const Clock::time_point start = Clock::now();
    ToneLoop loop(0.0, 0.0);
    ModuleRef module(kWindowsCoreAudio);
    ASSERT_NE(module.get(), nullptr);
    ASSERT_EQ(module->Init(), 0);
    ASSERT_EQ(module->RegisterAudioCallback(&loop), 0);
    EXPECT_EQ(module->EnableBuiltInAEC(true), -1);
    EXPECT_FALSE(module->BuiltInAECIsEnabled());
    const int microphone = DeviceIndex(module.get(), false, kMicrophone);
    ASSERT_GE(microphone, 0);
    ASSERT_EQ(module->SetRecordingDevice(static_cast<uint16_t>(microphone)), 0);
    ASSERT_EQ(module->InitRecording(), 0);
    ASSERT_EQ(module->StartRecording(), 0);
    EXPECT_TRUE(Eventually([&] { return loop.RecordedBlocks() >= 20; }, 5000));
    EXPECT_EQ(module->StopRecording(), 0);
    EXPECT_LT(MillisecondsSince(start), kClearFailureMs);
  };
  ExpectCyclesLeaveNothing(cycle);

  EXPECT_TRUE(trace.Contains("Core Audio method failed (hr=0x80040154)"));
  EXPECT_TRUE(trace.Contains("Error details: Class not registered."));
  EXPECT_TRUE(trace.Contains("Built-in AEC DMO was not initialized properly at create time"));
}

}  // namespace
}  // namespace sonavel::test::wine
