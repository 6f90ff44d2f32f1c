// The module's microphone stream records the server's source: event-driven packets keep coming,
// so the capture thread never waits out its half-second limit.
#include "e2e/pulse/pulse_e2e_fixture.h"

namespace sonavel::test::pulse {
namespace {

using RecordingTest = PulseEndToEndTest;

// Reduces the recording to a block count, the latest format and a flag that stays set once a
// nonzero sample has come. The members are atomic because the module calls in from its capture
// thread while the test polls Blocks().
class RecordingTransport : public AudioTransport {
 public:
  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t, uint8_t channels,
                         uint32_t samplesPerSecond, uint32_t, int32_t, uint32_t, bool,
                         uint32_t&) override {
    const auto* pcm = static_cast<const int16_t*>(samples);
    // sampleCount counts frames, so an interleaved block holds sampleCount * channels values: 480
    // for 10 ms of mono at 48 kHz.
    for (uint32_t i = 0; i < sampleCount * channels; ++i) {
      if (pcm[i] != 0) {
        loud_.store(true);
      }
    }
    rate_.store(samplesPerSecond);
    channels_.store(channels);
    // Counted last, so a reader that sees 200 through Blocks() also sees what the 200th block
    // stored.
    blocks_.fetch_add(1);
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t, uint8_t, uint8_t, uint32_t, void*, uint32_t&) override {
    return 0;
  }
  int Blocks() const { return blocks_.load(); }
  bool Loud() const { return loud_.load(); }
  uint32_t Rate() const { return rate_.load(); }
  uint32_t Channels() const { return channels_.load(); }

 private:
  std::atomic<int> blocks_{0};
  std::atomic<bool> loud_{false};
  std::atomic<uint32_t> rate_{0};
  std::atomic<uint32_t> channels_{0};
};

TEST_F(RecordingTest, TheMicrophoneStreamRecordsTheSource) {
  RecordingTransport transport;
  ErrorCounter observer;
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsCoreAudio);
  ASSERT_NE(module, nullptr);
  module->AddRef();
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->RegisterEventObserver(&observer), 0);
  ASSERT_EQ(module->RegisterAudioCallback(&transport), 0);
  // Stays -1 when no id matches; the check after the loop then ends the test before the cast to
  // uint16_t could turn it into 65535.
  int index = -1;
  for (int16_t i = 0; i < module->RecordingDeviceCount(); ++i) {
    char name[kAdmMaxDeviceNameSize];
    char guid[kAdmMaxGuidSize];
    if (module->RecordingDeviceName(static_cast<uint16_t>(i), name, guid) == 0 &&
        std::string(guid) == "sonavel_source") {
      index = i;
    }
  }
  ASSERT_GE(index, 0);
  ASSERT_EQ(module->SetRecordingDevice(static_cast<uint16_t>(index)), 0);
  ASSERT_EQ(module->InitRecording(), 0);
  ASSERT_EQ(module->StartRecording(), 0);
  // Two seconds: four times the capture thread's limit for a packet to come.
  EXPECT_TRUE(Eventually([&] { return transport.Blocks() >= 200; }, 5000));
  // Delivers the posted errors to the observer, so it has to run before Errors() is read.
  module->Process();
  EXPECT_EQ(observer.Errors(), 0) << "the capture thread ended on its own";
  EXPECT_TRUE(module->IsRecording());
  EXPECT_EQ(module->StopRecording(), 0);
  // The transport and the observer are locals of this test, so both are unregistered before they
  // go out of scope.
  EXPECT_EQ(module->RegisterAudioCallback(nullptr), 0);
  EXPECT_EQ(module->RegisterEventObserver(nullptr), 0);
  EXPECT_EQ(module->Terminate(), 0);
  module->Release();

  EXPECT_EQ(transport.Rate(), 48000u);  // the source's own format, mono
  EXPECT_EQ(transport.Channels(), 1u);
  EXPECT_FALSE(transport.Loud()) << "the null source is silent";
}

}  // namespace
}  // namespace sonavel::test::pulse
