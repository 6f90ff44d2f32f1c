// Shared pieces of the Core Audio device tests: the simulated engine as the backend, a device
// driven directly with its own device buffer and a recording transport, trace-line lookups, and
// checks that every thread, platform object and allocation obtained is gone afterwards.
#ifndef SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_CORE_AUDIO_CORE_AUDIO_TEST_SUPPORT_H_
#define SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_CORE_AUDIO_CORE_AUDIO_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_transport.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "support/leak_check.h"
#include "support/trace_lines.h"

namespace sonavel {
namespace test {

namespace sim = platform::sim;

// A line of the device with id 0 used by these tests, unless another module field is given.
inline bool HasDeviceLine(TraceCapture& trace, const std::string& tag, const std::string& message,
                          const std::string& module = kAudioDevice0) {
  return CountLines(trace, tag, module, message) > 0;
}

inline sim::EndpointConfig RenderEndpoint(const std::string& id, const std::string& name,
                                          std::vector<sim::PcmFormat> formats = {{48000, 2}}) {
  sim::EndpointConfig config;
  config.id = id;
  config.friendlyName = name;
  config.flow = platform::eRender;
  config.supportedFormats = std::move(formats);
  return config;
}

// An output the format search cannot open as it is: a 5.1 mix at 192 kHz, no 16-bit formats.
inline sim::EndpointConfig SurroundEndpoint(const std::string& id, bool converts) {
  sim::EndpointConfig config = RenderEndpoint(id, "Surround (" + id + ")", {});
  config.mixFormat.sampleRate = 192000;
  config.mixFormat.channels = 6;
  config.convertsFormats = converts;
  return config;
}

inline sim::EndpointConfig CaptureEndpoint(const std::string& id, const std::string& name,
                                           std::vector<sim::PcmFormat> formats = {{48000, 2}}) {
  sim::EndpointConfig config = RenderEndpoint(id, name, std::move(formats));
  config.flow = platform::eCapture;
  return config;
}

// Replaces the engine's default set-up with the given endpoints.
inline void UseEndpoints(const std::vector<sim::EndpointConfig>& endpoints) {
  sim::Engine().RemoveAllEndpoints();
  for (const sim::EndpointConfig& endpoint : endpoints) {
    std::string error;
    ASSERT_TRUE(sim::Engine().AddEndpoint(endpoint, &error)) << error;
  }
}

// Keeps every recorded block and supplies a counting signal for playout: sample i of the
// stream is i % 30000 + 1, never zero.
class RecordingTransport : public AudioTransport {
 public:
  struct Block {
    uint32_t samples;
    uint8_t bytesPerFrame;
    uint8_t channels;
    uint32_t rate;
    bool keyPressed;
  };

  RecordingTransport() {
    recorded_.reserve(48000 * 2 * 8);
    blocks_.reserve(1024);
  }

  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t bytesPerSampleFrame,
                         uint8_t channels, uint32_t samplesPerSecond, uint32_t /*totalDelayMs*/,
                         int32_t /*clockDrift*/, uint32_t currentMicLevel, bool keyPressed,
                         uint32_t& newMicLevel) override {
    const auto* in = static_cast<const int16_t*>(samples);
    std::lock_guard<std::mutex> lock(mutex_);
    recorded_.insert(recorded_.end(), in, in + sampleCount * channels);
    blocks_.push_back({sampleCount, bytesPerSampleFrame, channels, samplesPerSecond, keyPressed});
    lastMicLevel_ = currentMicLevel;
    newMicLevel = newMicLevel_;
    changed_.notify_all();
    return 0;
  }

  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t /*bytesPerSampleFrame*/, uint8_t channels,
                           uint32_t /*samplesPerSecond*/, void* destination,
                           uint32_t& samplesOut) override {
    auto* out = static_cast<int16_t*>(destination);
    for (uint32_t i = 0; i < sampleCount * channels; ++i) {
      out[i] = static_cast<int16_t>(nextPlayValue_++ % 30000 + 1);
    }
    samplesOut = sampleCount;
    return 0;
  }

  bool WaitForBlocks(size_t count, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return blocks_.size() >= count; });
  }
  std::vector<Block> Blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  std::vector<int16_t> Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }
  uint32_t LastMicLevel() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastMicLevel_;
  }
  void SetNewMicLevel(uint32_t level) {
    std::lock_guard<std::mutex> lock(mutex_);
    newMicLevel_ = level;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t> recorded_;
  std::vector<Block> blocks_;
  uint32_t lastMicLevel_ = 0;
  uint32_t newMicLevel_ = 0;
  uint32_t nextPlayValue_ = 0;  // the render thread only
};

// The simulated engine in its default set-up; afterwards nothing may be left behind.
class CoreAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { leaks_.Begin(); }

  void TearDown() override {
    DestroyDevice();
    // The device joins its threads before its destructor returns.
    EXPECT_EQ(test::LibraryThreads(), 0);
    leaks_.ExpectNothingLeft();
    sim::Engine().ClearFaults();
    sim::Engine().Reset();
  }

  // A device with id 0, its buffer attached and the transport registered, initialised.
  AudioDeviceWindowsCore& Device() {
    if (!device_) {
      buffer_ = std::make_unique<AudioDeviceBuffer>();
      buffer_->SetId(0);
      buffer_->RegisterAudioCallback(&transport_);
      device_ = std::make_unique<AudioDeviceWindowsCore>(0);
      device_->AttachAudioBuffer(buffer_.get());
      EXPECT_EQ(device_->Init(), 0);
    }
    return *device_;
  }

  AudioDeviceBuffer& Buffer() { return *buffer_; }
  RecordingTransport& Transport() { return transport_; }

  void DestroyDevice() {
    device_.reset();
    buffer_.reset();
  }

 private:
  SimLeakCheck leaks_;
  RecordingTransport transport_;
  std::unique_ptr<AudioDeviceBuffer> buffer_;
  std::unique_ptr<AudioDeviceWindowsCore> device_;
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_CORE_AUDIO_CORE_AUDIO_TEST_SUPPORT_H_
