// An output that goes away while it is captured, the same on every backend: the facade's
// capture ends with the recording error and no block after it, the module reports the error
// once through Process, stopping and closing still work, and nothing is left.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "audio_device/audio_device_defines.h"
#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "e2e/device_loss/device_loss_backend.h"
#include "platform/core_audio/result_codes.h"
#include "sonavel/sonavel.h"
#include "support/trace_capture.h"

namespace sonavel::test::device_loss {
namespace {

// Must match the text the library traces; if that message is reworded, the wait in the first test
// runs into its timeout.
constexpr const char* kRecordingErrorLine =
    "kRecordingError message posted: capturing thread has ended pre-maturely";

class DeviceLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = MakeLossBackend();
    std::string reason;
    if (!backend_->SetUp(&reason)) {
      // GoogleTest still calls TearDown after a skip in SetUp. Dropping the backend here keeps the
      // leftover check from running on a backend that was never set up.
      backend_.reset();
      GTEST_SKIP() << reason;
    }
    output_ = backend_->AddOutput();
    ASSERT_FALSE(output_.empty());
  }
  void TearDown() override {
    if (backend_) {
      backend_->ExpectNothingLeft();
    }
  }

  std::unique_ptr<LossBackend> backend_;
  std::string output_;
};

TEST_F(DeviceLossTest, TheCaptureEndsWithTheRecordingErrorAndNoBlockAfterIt) {
  // The trace and the counter are declared before the capture, so they are destroyed after it and
  // the callback's reference stays valid for as long as the capture exists.
  TraceCapture trace;
  std::atomic<int> blocks{0};
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  int count = 0;
  ASSERT_EQ(capture.GetLoopbackDeviceNum(count), kCaptureOk);
  // Stays -1 when no listed device has the output's guid, which the assertion after the loop turns
  // into a failure.
  int index = -1;
  for (int i = 0; i < count; ++i) {
    char name[128] = {};
    char guid[128] = {};
    if (capture.LoopbackDeviceName(i, name, guid) == kCaptureOk && output_ == guid) {
      index = i;
    }
  }
  ASSERT_GE(index, 0);
  ASSERT_EQ(capture.RegisterDataCallBackFun([&](char*, int, int64_t, int64_t) -> long {
    blocks.fetch_add(1);
    return 0;
  }),
            kCaptureOk);
  ASSERT_EQ(capture.SetLoopbackDevice(index), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  // Five blocks prove that the capture is running, so the removal below hits a live stream and not
  // one still starting.
  ASSERT_TRUE(Eventually([&] { return blocks.load() >= 5; }, 5000));

  backend_->RemoveOutput();
  // The backend's own notice time plus two seconds of slack: 1500 + 2000 = 3500 ms on pulse, 1000
  // + 2000 = 3000 ms on sim.
  EXPECT_TRUE(trace.WaitFor(kRecordingErrorLine, backend_->NoticeWithinMs() + 2000));
  // Counted once the error is posted: nothing arrives after it (checked again once the stop
  // has joined the capture thread, when nothing more can come).
  const int atError = blocks.load();
  // The wait is expected to fail, so a passing run spends the whole 100 ms here watching for a
  // late block.
  EXPECT_FALSE(Eventually([&] { return blocks.load() > atError; }, 100))
      << "blocks arrived after the device was gone";
  // The host can tell the loss from silence, also after the stop.
  LoopbackStatus status{};
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackDeviceLost);
  EXPECT_EQ(status.lastPlatformResult, static_cast<long>(AUDCLNT_E_DEVICE_INVALIDATED));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(blocks.load(), atError) << "blocks arrived after the device was gone";
  // Read a second time because stopping must not overwrite the lost state with an ordinary stopped
  // one.
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackDeviceLost);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

// Counts recording errors alone; other error codes and warnings are dropped, so they cannot
// disturb the exactly-once check.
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

// Counts recorded blocks without looking at their content. The counter is atomic because the test
// polls it while the capture delivers.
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

TEST_F(DeviceLossTest, TheModuleReportsTheLossOnceThroughProcess) {
  ErrorObserver observer;
  CountingTransport transport;
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsCoreAudio);
  ASSERT_NE(module, nullptr);
  // The module is reference counted: this reference is given back by the Release at the end of the
  // test, after Terminate.
  module->AddRef();
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->RegisterEventObserver(&observer), 0);
  ASSERT_EQ(module->RegisterAudioCallback(&transport), 0);
  int index = -1;
  for (int16_t i = 0; i < module->PlayoutDeviceCount(); ++i) {
    char name[kAdmMaxDeviceNameSize];
    char guid[kAdmMaxGuidSize];
    if (module->PlayoutDeviceName(static_cast<uint16_t>(i), name, guid) == 0 && output_ == guid) {
      // An index into the playout list, since loopback captures an output; SetLoopbackDevice below
      // takes the same index.
      index = i;
    }
  }
  ASSERT_GE(index, 0);
  ASSERT_EQ(module->SetLoopbackDevice(static_cast<uint16_t>(index)), 0);
  ASSERT_EQ(module->InitLoopback(), 0);
  ASSERT_EQ(module->StartLoopback(), 0);
  EXPECT_TRUE(Eventually([&] { return transport.Blocks() >= 5; }, 5000));

  // Process is what hands errors to the observer, so calling it before the removal shows that a
  // healthy capture has none pending.
  module->Process();
  EXPECT_EQ(observer.RecordingErrors(), 0);
  backend_->RemoveOutput();
  EXPECT_TRUE(Eventually(
      [&] {
        // Process has to be called inside the poll: without it the observer would never hear of
        // the loss, however long the test waited.
        module->Process();
        return observer.RecordingErrors() > 0;
      },
      backend_->NoticeWithinMs() + 2000));
  // The poll stops at the first report, so one more Process is needed to expose a repeat: an error
  // left pending would raise the count to 2.
  module->Process();
  EXPECT_EQ(observer.RecordingErrors(), 1) << "a pending error is reported once";

  EXPECT_EQ(module->StopLoopback(), 0);
  EXPECT_FALSE(module->LoopbackIsStarted());
  EXPECT_FALSE(module->LoopbackIsInitialized());
  // Both pointers refer to locals of this test, so they are unregistered before the module is
  // terminated.
  EXPECT_EQ(module->RegisterAudioCallback(nullptr), 0);
  EXPECT_EQ(module->RegisterEventObserver(nullptr), 0);
  EXPECT_EQ(module->Terminate(), 0);
  module->Release();
}

}  // namespace
}  // namespace sonavel::test::device_loss
