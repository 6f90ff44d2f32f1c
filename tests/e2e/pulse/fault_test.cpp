// Devices that leave and a server that dies end the capture with a recording error; stopping
// and closing still work, and nothing hangs.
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

TEST_F(FaultTest, UnloadingTheCapturedSinkPostsTheRecordingError) {
  TemporarySink sink("sonavel_sink_e2e_gone");
  ASSERT_TRUE(sink.loaded());
  test::TraceCapture trace;
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(StartCapture(capture, sink.name(), 16000, 1, &collector), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(5));

  sink.Unload();
  // Timed from when the server has dropped the sink.
  const Clock::time_point unloaded = Clock::now();
  EXPECT_TRUE(trace.WaitFor(kRecordingErrorLine, 3000));
  EXPECT_LT(MillisecondsSince(unloaded), 1000.0);
  const size_t blocks = collector.Blocks();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(collector.Blocks(), blocks) << "blocks arrived after the device was gone";
  // The host can tell the loss from silence, also after the stop.
  LoopbackStatus status{};
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackDeviceLost);
  EXPECT_EQ(status.lastPlatformResult, static_cast<long>(platform::AUDCLNT_E_DEVICE_INVALIDATED));

  EXPECT_EQ(Quickly([&] { return capture.StopLoopback(); }), kCaptureOk);
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackDeviceLost);
  EXPECT_EQ(Quickly([&] { return capture.UnInit(); }), kCaptureOk);
}

class ErrorObserver : public AudioDeviceEventObserver {
 public:
  void OnErrorIsReported(ErrorCode error) override {
    if (error == kRecordingError) {
      recordingErrors_.fetch_add(1);
    }
  }
  void OnWarningIsReported(WarningCode) override {}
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

TEST_F(FaultTest, TheModuleReportsTheLostSinkThroughProcess) {
  TemporarySink sink("sonavel_sink_module_gone");
  ASSERT_TRUE(sink.loaded());
  ErrorObserver observer;
  CountingTransport transport;
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsCoreAudio);
  ASSERT_NE(module, nullptr);
  module->AddRef();
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->RegisterEventObserver(&observer), 0);
  ASSERT_EQ(module->RegisterAudioCallback(&transport), 0);
  const int16_t count = module->PlayoutDeviceCount();
  int index = -1;
  for (int16_t i = 0; i < count; ++i) {
    char name[kAdmMaxDeviceNameSize];
    char guid[kAdmMaxGuidSize];
    if (module->PlayoutDeviceName(static_cast<uint16_t>(i), name, guid) == 0 &&
        sink.name() == guid) {
      index = i;
    }
  }
  ASSERT_GE(index, 0);
  ASSERT_EQ(module->SetLoopbackDevice(static_cast<uint16_t>(index)), 0);
  ASSERT_EQ(module->InitLoopback(), 0);
  ASSERT_EQ(module->StartLoopback(), 0);
  EXPECT_TRUE(Eventually([&] { return transport.Blocks() >= 5; }, 5000));

  module->Process();
  EXPECT_EQ(observer.RecordingErrors(), 0);
  sink.Unload();
  EXPECT_TRUE(Eventually(
      [&] {
        module->Process();
        return observer.RecordingErrors() > 0;
      },
      1500));
  EXPECT_EQ(module->StopLoopback(), 0);
  EXPECT_FALSE(module->LoopbackIsStarted());
  EXPECT_EQ(module->RegisterAudioCallback(nullptr), 0);
  EXPECT_EQ(module->RegisterEventObserver(nullptr), 0);
  EXPECT_EQ(module->Terminate(), 0);
  module->Release();
}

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
