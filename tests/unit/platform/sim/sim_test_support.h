// Helpers for the simulated engine's tests: owning references, formats, streams and a fixture
// that checks every object, allocation and engine thread is gone after each test.
#ifndef SONAVEL_TESTS_UNIT_PLATFORM_SIM_SIM_TEST_SUPPORT_H_
#define SONAVEL_TESTS_UNIT_PLATFORM_SIM_SIM_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "system/safe_release.h"

namespace sonavel::platform::sim::test {

// Owns one reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() { SafeRelease(&object_); }
  T** out() {
    reset();
    return &object_;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

inline WAVEFORMATEX Pcm16(uint32_t rate, uint16_t channels) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<uint16_t>(channels * 2);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

inline std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// Interleaved pseudo-random full-scale samples, different for every frame.
inline std::vector<int16_t> NoiseSamples(size_t samples, uint32_t seed = 1) {
  std::vector<int16_t> out(samples);
  uint32_t state = seed;
  for (int16_t& sample : out) {
    state = state * 1664525u + 1013904223u;
    sample = static_cast<int16_t>(state >> 16);
  }
  return out;
}

// Polls `done` every 2 ms for up to `timeout`.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct CapturedPacket {
  UINT32 frames;
  DWORD flags;
  UINT64 devicePosition;
  UINT64 qpcPosition;
};

// Reads every waiting packet: appends its samples (16-bit) and its description.
inline HRESULT DrainPackets(IAudioCaptureClient* capture, uint16_t channels,
                            std::vector<int16_t>* samples, std::vector<CapturedPacket>* packets) {
  for (;;) {
    UINT32 next = 0;
    HRESULT hr = capture->GetNextPacketSize(&next);
    if (FAILED(hr) || next == 0) {
      return hr;
    }
    BYTE* data = nullptr;
    CapturedPacket packet{};
    hr = capture->GetBuffer(&data, &packet.frames, &packet.flags, &packet.devicePosition,
                            &packet.qpcPosition);
    if (hr != S_OK) {
      return hr;
    }
    if (samples != nullptr) {
      const size_t count = static_cast<size_t>(packet.frames) * channels;
      const size_t at = samples->size();
      samples->resize(at + count);
      std::memcpy(&(*samples)[at], data, count * sizeof(int16_t));
    }
    if (packets != nullptr) {
      packets->push_back(packet);
    }
    hr = capture->ReleaseBuffer(packet.frames);
    if (FAILED(hr)) {
      return hr;
    }
  }
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAudioBackend(CreateSimBackend());
    Engine().Reset();
    objects_ = platform::testing::LiveCoreAudioObjects();
    allocations_ = platform::testing::LiveCoTaskAllocations();
    ASSERT_EQ(
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                         reinterpret_cast<void**>(enumerator_.out())),
        S_OK);
  }

  void TearDown() override {
    enumerator_.reset();
    EXPECT_EQ(platform::testing::LiveCoreAudioObjects(), objects_);
    EXPECT_EQ(platform::testing::LiveCoTaskAllocations(), allocations_);
    EXPECT_FALSE(Engine().EngineThreadRunning());
    EXPECT_EQ(Engine().OpenStreams(), 0);
    Engine().Reset();
  }

  void Device(const std::string& id, Ref<IMMDevice>* device) {
    ASSERT_EQ(enumerator_->GetDevice(Wide(id).c_str(), device->out()), S_OK) << id;
  }

  void AudioClient(const std::string& id, Ref<IAudioClient>* client) {
    Ref<IMMDevice> device;
    Device(id, &device);
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client->outVoid()), S_OK);
  }

  // A shared-mode client on `id` initialised with `flags`, buffer duration `duration`.
  void OpenClient(const std::string& id, DWORD flags, const WAVEFORMATEX& format,
                  Ref<IAudioClient>* client, REFERENCE_TIME duration = 0) {
    AudioClient(id, client);
    ASSERT_EQ((*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, duration, 0, &format, nullptr),
              S_OK);
  }

  void OpenLoopback(const std::string& id, const WAVEFORMATEX& format, Ref<IAudioClient>* client,
                    Ref<IAudioCaptureClient>* capture) {
    OpenClient(id, AUDCLNT_STREAMFLAGS_LOOPBACK, format, client);
    ASSERT_EQ((*client)->GetService(IID_IAudioCaptureClient, capture->outVoid()), S_OK);
  }

  // Reads packets until `frames` frames have arrived or the time is up.
  static std::vector<int16_t> Collect(IAudioCaptureClient* capture, uint16_t channels,
                                      size_t frames,
                                      std::vector<CapturedPacket>* packets = nullptr) {
    std::vector<int16_t> samples;
    Eventually([&] {
      EXPECT_EQ(DrainPackets(capture, channels, &samples, packets), S_OK);
      return samples.size() >= frames * channels;
    });
    return samples;
  }

  Ref<IMMDeviceEnumerator> enumerator_;

 private:
  int objects_ = 0;
  int allocations_ = 0;
};

}  // namespace sonavel::platform::sim::test

#endif  // SONAVEL_TESTS_UNIT_PLATFORM_SIM_SIM_TEST_SUPPORT_H_
