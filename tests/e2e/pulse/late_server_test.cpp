// A null sink that idled at its longest latency (two seconds) keeps a new stream waiting until
// what it rendered ahead has played: up to two seconds before it asks a playback stream for data,
// or sends its monitor's data to a record stream (here through a source remapped from the
// monitor, as a microphone). The module's playout and microphone threads wait half a second for
// their event; the streams outlast the server's wait, and play and record once it is over.
#include "e2e/pulse/pulse_e2e_fixture.h"
#include "e2e/pulse/server_module.h"

namespace sonavel::test::pulse {
namespace {

using LateServerTest = PulseEndToEndTest;

class CountingTransport : public AudioTransport {
 public:
  int32_t OnRecordedData(const void*, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, int32_t,
                         uint32_t, bool, uint32_t&) override {
    recorded_.fetch_add(1);
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t bytesPerFrame, uint8_t, uint32_t,
                           void* destination, uint32_t& samplesOut) override {
    std::memset(destination, 0, size_t{sampleCount} * bytesPerFrame);
    samplesOut = sampleCount;
    played_.fetch_add(1);
    return 0;
  }
  int Recorded() const { return recorded_.load(); }
  int Played() const { return played_.load(); }

 private:
  std::atomic<int> recorded_{0};
  std::atomic<int> played_{0};
};

// The module's playout on a null sink just loaded, or its recording of a source remapped from
// that sink's monitor: three seconds of blocks come, and the thread never ends on its own.
TEST_F(LateServerTest, PlayoutAndMicrophoneOutlastANullSinkThatIdled) {
  for (const bool playout : {true, false}) {
    SCOPED_TRACE(playout ? "playout" : "microphone");
    TemporarySink sink("sonavel_sink_idle");  // renders two seconds ahead from the start
    ASSERT_TRUE(sink.loaded());
    std::unique_ptr<ServerModule> remap;
    if (!playout) {
      remap = std::make_unique<ServerModule>(
          "module-remap-source master=sonavel_sink_idle.monitor source_name=sonavel_idle_mic");
      ASSERT_TRUE(remap->loaded());
      ASSERT_TRUE(ServerLists("sources", "sonavel_idle_mic"));
    }
    CountingTransport transport;
    ErrorCounter observer;
    AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsCoreAudio);
    ASSERT_NE(module, nullptr);
    module->AddRef();
    ASSERT_EQ(module->Init(), 0);
    ASSERT_EQ(module->RegisterEventObserver(&observer), 0);
    ASSERT_EQ(module->RegisterAudioCallback(&transport), 0);
    const int index =
        ModuleDeviceIndex(*module, playout, playout ? "sonavel_sink_idle" : "sonavel_idle_mic");
    ASSERT_GE(index, 0);
    if (playout) {
      ASSERT_EQ(module->SetPlayoutDevice(static_cast<uint16_t>(index)), 0);
      ASSERT_EQ(module->InitPlayout(), 0);
      ASSERT_EQ(module->StartPlayout(), 0);
    } else {
      ASSERT_EQ(module->SetRecordingDevice(static_cast<uint16_t>(index)), 0);
      ASSERT_EQ(module->InitRecording(), 0);
      ASSERT_EQ(module->StartRecording(), 0);
    }
    const auto blocks = [&] { return playout ? transport.Played() : transport.Recorded(); };
    EXPECT_TRUE(Eventually([&] { return blocks() >= 300; }, 10000)) << blocks() << " blocks";
    module->Process();  // delivers the errors posted
    EXPECT_EQ(observer.Errors(), 0) << "the thread ended on its own";
    EXPECT_TRUE(playout ? module->IsPlaying() : module->IsRecording());
    EXPECT_EQ(playout ? module->StopPlayout() : module->StopRecording(), 0);
    EXPECT_EQ(module->RegisterAudioCallback(nullptr), 0);
    EXPECT_EQ(module->RegisterEventObserver(nullptr), 0);
    EXPECT_EQ(module->Terminate(), 0);
    module->Release();
  }
}

}  // namespace
}  // namespace sonavel::test::pulse
