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
#include "unit/platform/pulse/pulse_test_support.h"

namespace sonavel::test::pulse {

using Clock = std::chrono::steady_clock;

inline double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline bool Eventually(const std::function<bool()>& done, int timeoutMs = 3000) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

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

// What the host callback receives, with the arrival time of every block.
class BlockCollector {
 public:
  BlockCollector() {
    samples_.reserve(48000 * 2 * 12);
    arrivals_.reserve(1200);
  }

  LoopbackDataCallback Callback() {
    return [this](char* data, int length, int64_t, int64_t) -> long {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto* pcm = reinterpret_cast<const int16_t*>(data);
      samples_.insert(samples_.end(), pcm, pcm + length / 2);
      lengths_.push_back(length);
      arrivals_.push_back(Clock::now());
      changed_.notify_all();
      return 0;
    };
  }

  bool WaitForBlocks(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return lengths_.size() >= count; });
  }
  size_t Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lengths_.size();
  }
  std::vector<int16_t> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::vector<int> Lengths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lengths_;
  }
  std::vector<Clock::time_point> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> samples_;
  std::vector<int> lengths_;
  std::vector<Clock::time_point> arrivals_;
};

// The index of the output device with this id in the facade's list, -1 when missing.
inline int DeviceIndex(SonavelInterface& capture, const std::string& id) {
  int count = 0;
  if (capture.GetLoopbackDeviceNum(count) != kCaptureOk) {
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    char name[128];
    char guid[128];
    if (capture.LoopbackDeviceName(i, name, guid) == kCaptureOk && id == guid) {
      return i;
    }
  }
  return -1;
}

// Init, format, callback, device and start, as a host does; kCaptureOk or the failing result.
// The capture is running and delivering blocks when it returns kCaptureOk.
inline long StartCapture(SonavelInterface& capture, const std::string& sink, int rate, int channels,
                         BlockCollector* collector,
                         CaptureConverter converter = kConverterSincFastest,
                         uint32_t latencyMs = 0) {
  long result = capture.Init();
  const int index = result == kCaptureOk ? DeviceIndex(capture, sink) : -1;
  if (result == kCaptureOk && index < 0) {
    return kCaptureSetDeviceFailed;
  }
  CaptureOptions options;
  options.converter = converter;
  options.latencyMs = latencyMs;
  for (const auto& step : std::vector<std::function<long()>>{
           [&] { return capture.SetCaptureOptions(options); },
           [&] { return capture.SetLoopBackSampleRate(rate); },
           [&] { return capture.SetLoopBackChannels(channels); },
           [&] { return capture.RegisterDataCallBackFun(collector->Callback()); },
           [&] { return capture.SetLoopbackDevice(index); },
           [&] { return capture.StartLoopback(); }}) {
    if (result == kCaptureOk) {
      result = step();
    }
  }
  return result;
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
