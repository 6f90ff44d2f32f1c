// The fixture of the end-to-end tests on the private sound server: the PulseAudio backend
// installed as the process's backend, and after every test the check that nothing the library
// obtained (platform objects, threads, the main-loop thread) was left behind.
#ifndef SONAVEL_TESTS_E2E_PULSE_PULSE_E2E_FIXTURE_H_
#define SONAVEL_TESTS_E2E_PULSE_PULSE_E2E_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_device/audio_device_defines.h"
#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/kernel/kernel.h"
#include "platform/pulse/pulse_backend.h"
#include "platform/pulse/pulse_connection.h"
#include "sonavel/sonavel.h"
#include "support/block_collector.h"
#include "support/elapsed.h"
#include "support/eventually.h"
#include "unit/platform/pulse/pulse_test_support.h"

namespace sonavel::test::pulse {

// Counts the module's reported errors (a capture or playout thread that ended on its own).
class ErrorCounter : public AudioDeviceEventObserver {
 public:
  void OnErrorIsReported(ErrorCode) override { errors_.fetch_add(1); }
  void OnWarningIsReported(WarningCode) override {}
  int Errors() const { return errors_.load(); }

 private:
  std::atomic<int> errors_{0};
};

class PulseEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_REQUIRE_PRIVATE_SOUND_SERVER();
    std::string error;
    ASSERT_TRUE(platform::SelectAudioBackend("pulse", &error)) << error;
    kernelObjects_ = platform::testing::LiveKernelObjects();
  }

  void TearDown() override {
    if (!OnPrivateServer()) {
      return;
    }
    EXPECT_TRUE(Eventually([] { return platform::testing::RunningThreads() == 0; }))
        << platform::testing::RunningThreads() << " threads still running";
    EXPECT_EQ(platform::testing::LiveCoreAudioObjects(), 0);
    EXPECT_EQ(platform::testing::LiveCoTaskAllocations(), 0);
    EXPECT_EQ(platform::testing::LiveKernelObjects(), kernelObjects_);
    EXPECT_EQ(platform::testing::LiveMmcssRegistrations(), 0);
    EXPECT_EQ(platform::testing::ComInitializedThreads(), 0);
    EXPECT_EQ(platform::pulse::testing::LiveConnections(), 0) << "the main-loop thread is left";
    platform::InstallAudioBackend(nullptr);
  }

 private:
  int kernelObjects_ = 0;
};

// Init, format, callback, device and start, as a host does; kCaptureOk or the failing result.
// The capture is running and delivering blocks when it returns kCaptureOk.
inline long StartCapture(SonavelInterface& capture, const std::string& sink, int rate, int channels,
                         BlockCollector* collector,
                         CaptureConverter converter = kConverterSincFastest,
                         uint32_t latencyMs = 0) {
  const long result = capture.Init();
  if (result != kCaptureOk) {
    return result;
  }
  const int index = DeviceIndex(capture, sink);
  if (index < 0) {
    return kCaptureSetDeviceFailed;
  }
  return StartInitializedCapture(capture, index, rate, channels, collector, converter, latencyMs);
}

// Plays a sine tone on the module's render stream (what the transport is asked for).
class ToneTransport : public AudioTransport {
 public:
  ToneTransport(double frequency, double amplitude)
      : frequency_(frequency), amplitude_(amplitude) {}

  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t, uint8_t channels,
                           uint32_t samplesPerSecond, void* destination,
                           uint32_t& samplesOut) override {
    auto* out = static_cast<int16_t*>(destination);
    for (uint32_t i = 0; i < sampleCount; ++i, ++frame_) {
      const double value =
          amplitude_ * std::sin(2.0 * M_PI * frequency_ * frame_ / samplesPerSecond);
      for (uint8_t c = 0; c < channels; ++c) {
        out[i * channels + c] = static_cast<int16_t>(std::lround(value * 32767.0));
      }
    }
    samplesOut = sampleCount;
    requests_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  int32_t OnRecordedData(const void*, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, int32_t,
                         uint32_t, bool, uint32_t&) override {
    return 0;
  }
  int Requests() const { return requests_.load(std::memory_order_relaxed); }

 private:
  const double frequency_;
  const double amplitude_;
  uint64_t frame_ = 0;  // the render thread only
  std::atomic<int> requests_{0};
};

// An audio device module that plays a tone on one output device through its render stream.
class ModulePlayer {
 public:
  ModulePlayer(double frequency, double amplitude) : transport_(frequency, amplitude) {}
  ~ModulePlayer() { Stop(); }

  bool Start(uint16_t device) {
    module_ = CreateAudioDeviceModule(0, kWindowsCoreAudio);
    if (module_ == nullptr) {
      return false;
    }
    module_->AddRef();
    return module_->Init() == 0 && module_->RegisterAudioCallback(&transport_) == 0 &&
           module_->SetPlayoutDevice(device) == 0 && module_->InitPlayout() == 0 &&
           module_->StartPlayout() == 0;
  }

  bool Playing() const { return module_ != nullptr && module_->IsPlaying(); }
  int Requests() const { return transport_.Requests(); }

  void Stop() {
    if (module_ == nullptr) {
      return;
    }
    module_->StopPlayout();
    module_->RegisterAudioCallback(nullptr);
    module_->Terminate();
    module_->Release();
    module_ = nullptr;
  }

 private:
  ToneTransport transport_;
  AudioDeviceModule* module_ = nullptr;
};

}  // namespace sonavel::test::pulse

#endif  // SONAVEL_TESTS_E2E_PULSE_PULSE_E2E_FIXTURE_H_
