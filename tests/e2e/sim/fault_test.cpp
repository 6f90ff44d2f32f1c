// Devices that disappear and platform calls that fail.
#include <atomic>
#include <cctype>
#include <string>
#include <thread>

#include "audio_device/audio_device_defines.h"
#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "e2e/sim/sim_fixture.h"
#include "platform/core_audio/result_codes.h"
#include "support/trace_capture.h"

namespace sonavel {
namespace e2e {
namespace {

using FaultTest = SimEndToEndTest;

TEST_F(FaultTest, UnpluggingTheDeviceEndsTheCaptureWithARecordingError) {
  test::TraceCapture trace;
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440)), sim::kNoPlayer);
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(StartCapture(capture, 0, 0, 0, &collector), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(5));

  ASSERT_TRUE(sim::Engine().Unplug(sim::kSpeakersId));
  EXPECT_TRUE(
      trace.WaitFor("kRecordingError message posted: capturing thread has ended pre-maturely"));
  // The ended thread has released its stream.
  EXPECT_TRUE(Eventually([] { return sim::Engine().OpenStreams() == 0; }));
  const size_t blocks = collector.Blocks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(collector.Blocks(), blocks) << "blocks arrived after the device was gone";

  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

// The module below the facade, as a host of the internal interface sees the same loss.
class ErrorObserver : public AudioDeviceEventObserver {
 public:
  void OnErrorIsReported(ErrorCode error) override {
    if (error == kRecordingError) {
      recordingErrors_.fetch_add(1);
    }
  }
  void OnWarningIsReported(WarningCode /*warning*/) override {}
  int RecordingErrors() const { return recordingErrors_.load(); }

 private:
  std::atomic<int> recordingErrors_{0};
};

class CountingTransport : public AudioTransport {
 public:
  int32_t OnRecordedData(const void*, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, int32_t,
                         uint32_t, bool, uint32_t&) override {
    blocks_.fetch_add(1);
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t, uint8_t, uint8_t, uint32_t, void*, uint32_t&) override {
    return 0;
  }
  int Blocks() const { return blocks_.load(); }

 private:
  std::atomic<int> blocks_{0};
};

TEST_F(FaultTest, ModuleReportsTheLostDeviceThroughProcess) {
  ASSERT_NE(sim::Engine().Play(sim::kHeadphonesId, sim::Tone(440)), sim::kNoPlayer);
  ErrorObserver observer;
  CountingTransport transport;
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsCoreAudio);
  ASSERT_NE(module, nullptr);
  module->AddRef();
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->RegisterEventObserver(&observer), 0);
  ASSERT_EQ(module->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(module->SetLoopbackDevice(1), 0);
  ASSERT_EQ(module->InitLoopback(), 0);
  ASSERT_EQ(module->StartLoopback(), 0);
  EXPECT_TRUE(Eventually([&] { return transport.Blocks() >= 5; }));

  module->Process();
  EXPECT_EQ(observer.RecordingErrors(), 0);
  ASSERT_TRUE(sim::Engine().Unplug(sim::kHeadphonesId));
  EXPECT_TRUE(Eventually([&] {
    module->Process();
    return observer.RecordingErrors() > 0;
  }));
  module->Process();
  EXPECT_EQ(observer.RecordingErrors(), 1) << "a pending error is reported once";

  EXPECT_EQ(module->StopLoopback(), 0);
  EXPECT_FALSE(module->LoopbackIsStarted());
  EXPECT_FALSE(module->LoopbackIsInitialized());
  EXPECT_EQ(module->RegisterAudioCallback(nullptr), 0);
  EXPECT_EQ(module->RegisterEventObserver(nullptr), 0);
  EXPECT_EQ(module->Terminate(), 0);
  module->Release();
}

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
  sim::Engine().InjectFault(fault.operation, platform::E_FAIL, fault.times);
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
