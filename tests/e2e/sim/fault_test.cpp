// Platform calls that fail on the way to a capture.
#include <cctype>
#include <string>

#include "e2e/sim/sim_fixture.h"
#include "platform/core_audio/result_codes.h"

namespace sonavel {
namespace e2e {
namespace {

// An output lost while it is captured: tests/e2e/device_loss, the same suite on every backend.

struct InjectedFault {
  const char* operation;
  int times;  // 1: the next call; -1: every call
  long expected;
};

class InitLoopbackFaultTest : public SimEndToEndTest,
                              public ::testing::WithParamInterface<InjectedFault> {};

// Each platform call on the way from SetLoopbackDevice to a started capture fails once; the
// host gets the code of the step that failed, and everything obtained is released (TearDown).
TEST_P(InitLoopbackFaultTest, FailureGivesTheStepsCodeAndLeaksNothing) {
  const InjectedFault& fault = GetParam();
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440)), sim::kNoPlayer);
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(collector.Callback()), kCaptureOk);
  sim::Engine().InjectFault(fault.operation, E_FAIL, fault.times);
  EXPECT_EQ(capture.SetLoopbackDevice(0), fault.expected) << fault.operation;
  EXPECT_GE(sim::Engine().GetCounters().faultsHit, 1u) << fault.operation << " was not called";
  sim::Engine().ClearFaults();
  if (fault.expected == kCaptureOk) {
    // A failure the stream does without: the capture works.
    EXPECT_EQ(capture.StartLoopback(), kCaptureOk);
    EXPECT_TRUE(collector.WaitForBlocks(3));
    EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  } else {
    EXPECT_EQ(capture.StartLoopback(), kCaptureStartStopFailed);
    EXPECT_EQ(collector.Blocks(), 0u);
  }
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  EXPECT_EQ(sim::Engine().OpenStreams(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    PlatformCalls, InitLoopbackFaultTest,
    ::testing::Values(
        // Selecting the device.
        InjectedFault{"IMMDeviceEnumerator::EnumAudioEndpoints", 1, kCaptureSetDeviceFailed},
        InjectedFault{"IMMDeviceCollection::GetCount", 1, kCaptureSetDeviceFailed},
        InjectedFault{"IMMDeviceCollection::Item", 1, kCaptureSetDeviceFailed},
        // Opening its loopback stream.
        InjectedFault{"IMMDevice::Activate(IAudioClient)", 1, kCaptureInitLoopbackFailed},
        InjectedFault{"IAudioClient::GetMixFormat", 1, kCaptureInitLoopbackFailed},
        // One refused format leads to the next candidate; with all refused the stream asks the
        // engine to convert to 48 kHz stereo, which this endpoint delivers anyway.
        InjectedFault{"IAudioClient::IsFormatSupported", -1, kCaptureOk},
        InjectedFault{"IAudioClient::Initialize", 1, kCaptureInitLoopbackFailed},
        InjectedFault{"IAudioClient::GetBufferSize", 1, kCaptureInitLoopbackFailed},
        InjectedFault{"IAudioClient::GetService(IAudioCaptureClient)", 1,
                      kCaptureInitLoopbackFailed},
        // Loopback clients never signal their event: its registration is not needed.
        InjectedFault{"IAudioClient::SetEventHandle", 1, kCaptureOk}),
    [](const ::testing::TestParamInfo<InjectedFault>& caseInfo) {
      std::string name;
      for (const char* c = caseInfo.param.operation; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
          name += *c;
        }
      }
      return name;
    });

}  // namespace
}  // namespace e2e
}  // namespace sonavel
