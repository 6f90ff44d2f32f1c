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
#include "support/capture_packets.h"
#include "support/com_ref.h"
#include "support/eventually.h"
#include "support/wave_format.h"

namespace sonavel::platform::sim::test {

using ::sonavel::test::CapturedPacket;
using ::sonavel::test::DrainPackets;
using ::sonavel::test::Eventually;
using ::sonavel::test::Pcm16;
using ::sonavel::test::Ref;
using ::sonavel::test::Wide;

// Interleaved pseudo-random full-scale samples, different for every frame.
inline std::vector<int16_t> NoiseSamples(size_t samples, uint32_t seed = 1) {
  // `samples` counts single values, not frames: a second of 48 kHz stereo needs 96000.
  std::vector<int16_t> out(samples);
  uint32_t state = seed;
  for (int16_t& sample : out) {
    // A linear congruential step that wraps modulo 2^32. The upper 16 bits are taken because the
    // low bits of such a generator repeat after short cycles. Seed 1 gives the state 1015568748
    // and so the first sample 15496; the same seed repeats the same noise.
    state = state * 1664525u + 1013904223u;
    sample = static_cast<int16_t>(state >> 16);
  }
  return out;
}

// Installs the simulated backend for each test and compares the live objects and allocations at
// the end with those at the start. A derived fixture that keeps references as members must release
// them before it calls this TearDown.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAudioBackend(CreateSimBackend());
    Engine().Reset();
    // The baselines are taken before the enumerator exists, so TearDown has to release it before
    // comparing.
    objects_ = platform::testing::LiveCoreAudioObjects();
    allocations_ = platform::testing::LiveCoTaskAllocations();
    ASSERT_EQ(platform::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                         IID_IMMDeviceEnumerator,
                                         reinterpret_cast<void**>(enumerator_.Put())),
              S_OK);
  }

  void TearDown() override {
    enumerator_.Reset();
    EXPECT_EQ(platform::testing::LiveCoreAudioObjects(), objects_);
    EXPECT_EQ(platform::testing::LiveCoTaskAllocations(), allocations_);
    // Checked before the engine is reset, so that these see the state the test itself left behind.
    EXPECT_FALSE(Engine().EngineThreadRunning());
    EXPECT_EQ(Engine().OpenStreams(), 0);
    Engine().Reset();
  }

  // The helpers return void and hand results out through pointers because ASSERT_EQ needs a void
  // function. A fatal failure ends the helper, not the test that called it.
  void Device(const std::string& id, Ref<IMMDevice>* device) {
    ASSERT_EQ(enumerator_->GetDevice(Wide(id).c_str(), device->Put()), S_OK) << id;
  }

  void AudioClient(const std::string& id, Ref<IAudioClient>* client) {
    // Released on return; the activated client lives on through its own reference.
    Ref<IMMDevice> device;
    Device(id, &device);
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client->PutVoid()), S_OK);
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
    // GetService works only on an initialised client, so the stream is opened first.
    OpenClient(id, AUDCLNT_STREAMFLAGS_LOOPBACK, format, client);
    ASSERT_EQ((*client)->GetService(IID_IAudioCaptureClient, capture->PutVoid()), S_OK);
  }

  // Reads packets until `frames` frames have arrived or the time is up.
  static std::vector<int16_t> Collect(IAudioCaptureClient* capture, uint16_t channels,
                                      size_t frames,
                                      std::vector<CapturedPacket>* packets = nullptr) {
    std::vector<int16_t> samples;
    // Polls instead of waiting on an event, so it also serves streams opened without the event
    // flag. It may return more than `frames` frames, as packets are taken whole, and returns fewer
    // when time runs out without failing the test for it, so callers check the size.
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
