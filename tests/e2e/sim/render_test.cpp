// What the module plays on an output device comes back through a loopback capture of it.
#include <atomic>
#include <mutex>
#include <vector>

#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "e2e/sim/sim_fixture.h"

namespace sonavel {
namespace e2e {
namespace {

using RenderTest = SimEndToEndTest;

// Supplies a counting signal for playout and keeps what the loopback capture records.
class LoopTransport : public AudioTransport {
 public:
  LoopTransport() { recorded_.reserve(48000 * 2 * 4); }

  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t bytesPerSampleFrame, uint8_t channels,
                           uint32_t /*samplesPerSecond*/, void* destination,
                           uint32_t& samplesOut) override {
    if (channels != 2 || bytesPerSampleFrame != 4) {
      wrongFormat_ = true;
      samplesOut = 0;
      return -1;
    }
    auto* out = static_cast<int16_t*>(destination);
    for (uint32_t i = 0; i < sampleCount; ++i, ++nextFrame_) {
      // Never all-zero, so that played frames tell from silence.
      const uint32_t value = nextFrame_ + 1;
      out[2 * i] = static_cast<int16_t>(value & 0xFFFF);
      out[2 * i + 1] = static_cast<int16_t>(value >> 16);
    }
    samplesOut = sampleCount;
    return 0;
  }

  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t bytesPerSampleFrame,
                         uint8_t channels, uint32_t, uint32_t, int32_t, uint32_t, bool,
                         uint32_t&) override {
    if (channels != 2 || bytesPerSampleFrame != 4) {
      wrongFormat_ = true;
      return 0;
    }
    const auto* in = static_cast<const int16_t*>(samples);
    std::lock_guard<std::mutex> lock(mutex_);
    recorded_.insert(recorded_.end(), in, in + 2 * sampleCount);
    return 0;
  }

  size_t RecordedFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_.size() / 2;
  }
  std::vector<int16_t> Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }
  bool WrongFormat() const { return wrongFormat_; }

 private:
  uint32_t nextFrame_ = 0;  // the render thread only
  std::atomic<bool> wrongFormat_{false};
  std::mutex mutex_;
  std::vector<int16_t> recorded_;
};

TEST_F(RenderTest, PlayoutComesBackThroughLoopbackOfTheSameDevice) {
  // A render buffer of 100 ms rather than 20, so that a loaded machine's scheduling does not
  // starve the playout.
  sim::EndpointConfig speakers;
  speakers.id = "{0.0.0.00000000}.{render-under-test}";
  speakers.friendlyName = "Render Under Test";
  speakers.renderBufferDuration = 1000000;
  ASSERT_TRUE(sim::Engine().AddEndpoint(speakers));  // index 2
  LoopTransport transport;
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsCoreAudio);
  ASSERT_NE(module, nullptr);
  module->AddRef();
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(module->SetPlayoutDevice(uint16_t{2}), 0);
  ASSERT_EQ(module->InitPlayout(), 0);
  ASSERT_EQ(module->SetLoopbackDevice(2), 0);
  ASSERT_EQ(module->InitLoopback(), 0);
  ASSERT_EQ(module->StartLoopback(), 0);
  ASSERT_EQ(module->StartPlayout(), 0);
  EXPECT_TRUE(Eventually([&] { return transport.RecordedFrames() >= 48000; }, 5000));
  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_EQ(module->StopLoopback(), 0);
  EXPECT_EQ(module->RegisterAudioCallback(nullptr), 0);
  EXPECT_EQ(module->Terminate(), 0);
  module->Release();

  EXPECT_FALSE(transport.WrongFormat());
  // The played frames come back in order, each once. Silence (count 0) is the engine mixing
  // where no playout data was there in time: before the first, and after an underrun.
  const std::vector<int16_t> recorded = transport.Recorded();
  const size_t frames = recorded.size() / 2;
  uint32_t previous = 0;
  size_t played = 0;
  size_t discontinuities = 0;
  for (size_t frame = 0; frame < frames; ++frame) {
    const uint32_t count = FrameCount(recorded, frame);
    if (count == 0) {
      continue;
    }
    ASSERT_GT(count, previous) << "frame " << frame << " repeated or out of order";
    discontinuities += previous != 0 && count != previous + 1 ? 1 : 0;
    previous = count;
    ++played;
  }
  EXPECT_GE(played, 40000u);
  if (sim::Engine().GetCounters(speakers.id).renderUnderrunFrames == 0) {
    EXPECT_EQ(discontinuities, 0u) << "frames were lost without an underrun";
  }
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
