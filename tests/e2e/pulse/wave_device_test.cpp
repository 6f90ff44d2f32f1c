// The waveform device on the private sound server: a tone it plays arrives on the sink's
// monitor, and a source's tone is what it records.
#include <csignal>
#include <cstdio>
#include <string>

#include "e2e/pulse/pulse_e2e_fixture.h"
#include "platform/wave/wave_testing.h"

namespace sonavel::test::pulse {
namespace {

using WaveDeviceTest = PulseEndToEndTest;

// Keeps the whole recording for MeasureTone. One mutex covers the samples and the format flag,
// since blocks are appended while the test polls Frames().
class RecordingTransport : public AudioTransport {
 public:
  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t, uint8_t channels,
                         uint32_t samplesPerSecond, uint32_t, int32_t, uint32_t, bool,
                         uint32_t&) override {
    const auto* pcm = static_cast<const int16_t*>(samples);
    std::lock_guard<std::mutex> lock(mutex_);
    // 480 frames at 48 kHz are 10 ms. One block of another shape sets the flag for good, but its
    // samples are still kept.
    if (sampleCount != 480 || channels != 1 || samplesPerSecond != 48000) {
      wrongFormat_ = true;
    }
    samples_.insert(samples_.end(), pcm, pcm + sampleCount * channels);
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t, uint8_t, uint8_t, uint32_t, void*, uint32_t&) override {
    return -1;
  }
  size_t Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The vector's size equals the frame count only for mono; a stereo block would count twice,
    // and WrongFormat() reports that case.
    return samples_.size();
  }
  std::vector<int16_t> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  bool WrongFormat() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrongFormat_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  bool wrongFormat_ = false;
};

// The index of the waveform device whose function-instance id is `id`, -1 when missing.
int WaveDeviceIndex(AudioDeviceModule* module, bool playout, const std::string& id) {
  const int16_t count = playout ? module->PlayoutDeviceCount() : module->RecordingDeviceCount();
  for (int16_t i = 0; i < count; ++i) {
    char name[kAdmMaxDeviceNameSize];
    char guid[kAdmMaxGuidSize];
    const int32_t result = playout
                               ? module->PlayoutDeviceName(static_cast<uint16_t>(i), name, guid)
                               : module->RecordingDeviceName(static_cast<uint16_t>(i), name, guid);
    // The buffers start uninitialised, so guid is compared only after the call has succeeded.
    if (result == 0 && id == guid) {
      return i;
    }
  }
  return -1;
}

TEST_F(WaveDeviceTest, AToneItPlaysArrivesOnTheSinkMonitor) {
  ToneTransport tone(1000.0, 0.5);
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsWaveAudio);
  ASSERT_NE(module, nullptr);
  module->AddRef();
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->RegisterAudioCallback(&tone), 0);
  const int device = WaveDeviceIndex(module, true, "sonavel_sink_a");
  ASSERT_GE(device, 0);
  ASSERT_EQ(module->SetPlayoutDevice(static_cast<uint16_t>(device)), 0);
  ASSERT_EQ(module->InitPlayout(), 0);
  ASSERT_EQ(module->StartPlayout(), 0);

  // The library's own loopback capture of the same sink listens.
  SonavelInterface capture;
  // At 10 ms a block, the 150 blocks awaited below hold 150 * 480 * 2 = 144000 values, more than
  // the 96000 that the last second needs.
  BlockCollector collector;
  ASSERT_EQ(StartCapture(capture, "sonavel_sink_a", 48000, 2, &collector), kCaptureOk);
  EXPECT_TRUE(collector.WaitForBlocks(150, 8000));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  EXPECT_GT(tone.Requests(), 50);

  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_EQ(module->RegisterAudioCallback(nullptr), 0);
  EXPECT_EQ(module->Terminate(), 0);
  module->Release();
  EXPECT_EQ(platform::testing::LiveWaveHandles(), 0);

  // The last second: the tone at its level (the first blocks may predate it).
  std::vector<int16_t> samples = collector.Samples();
  ASSERT_GE(samples.size(), 2u * 48000);
  // Two interleaved channels make a second 96000 values; the size check above keeps this iterator
  // inside the vector.
  samples.erase(samples.begin(), samples.end() - 2 * 48000);
  const ToneMeasure measure = MeasureTone(samples, 2, 0, 48000);
  EXPECT_NEAR(measure.frequency, 1000.0, 5.0);
  // A sine of amplitude 0.5 has an RMS of 0.354 of full scale, about -9 dB, which leaves some 3 dB
  // above this floor.
  EXPECT_GT(measure.rmsDbfs, -12.0);
}

// A source that carries a 440 Hz tone: PulseAudio's sine source; where the server has none
// (PipeWire), a source remapped from the monitor of sink A, on which the module's Core Audio
// render stream plays the tone.
class ToneSource {
 public:
  ToneSource() : player_(440.0, 0.5) {
    module_ =
        Trim(Shell("pactl load-module module-sine-source source_name=sonavel_tone "
                   "rate=48000 frequency=440"));
    // A successful load prints the new module's index, so output that is not all digits selects
    // the remapped source.
    sine_ = IsModuleIndex(module_);
    if (!sine_) {
      module_ =
          Trim(Shell("pactl load-module module-remap-source master=sonavel_sink_a.monitor "
                     "source_name=sonavel_tone channels=1"));
    }
    // An empty module_ marks that neither source loaded: Start() then fails and the destructor
    // unloads nothing.
    if (!IsModuleIndex(module_)) {
      module_.clear();
    }
  }
  ~ToneSource() {
    // Does nothing when the sine source was used, because the player was never started.
    player_.Stop();
    if (!module_.empty()) {
      Shell("pactl unload-module " + module_);
    }
  }
  bool Start() {
    if (sine_) {
      return true;
    }
    // ModulePlayer takes a device index and offers no lookup, so a short-lived module of the same
    // Core Audio kind finds the index of sink A first.
    AudioDeviceModule* probe = CreateAudioDeviceModule(0, kWindowsCoreAudio);
    if (probe == nullptr) {
      return false;
    }
    probe->AddRef();
    int index = -1;
    if (probe->Init() == 0) {
      index = WaveDeviceIndex(probe, true, "sonavel_sink_a");
    }
    probe->Terminate();
    probe->Release();
    // The order matters: the player starts only when the remapped source is loaded and the sink
    // was found, so -1 is never cast.
    return !module_.empty() && index >= 0 && player_.Start(static_cast<uint16_t>(index));
  }

 private:
  // Strips trailing white space only, so "27\n" becomes "27"; text of nothing but white space
  // becomes empty.
  static std::string Trim(const std::string& text) {
    const size_t end = text.find_last_not_of(" \n\r\t");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
  }
  static bool IsModuleIndex(const std::string& text) {
    // The empty string needs its own test, because find_first_not_of returns npos for it too.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  }
  std::string module_;
  bool sine_ = false;
  ModulePlayer player_;
};

TEST_F(WaveDeviceTest, ItRecordsASourcesTone) {
  // Declared before the module, so the source is still loaded while the recording runs and is
  // unloaded when the test ends.
  ToneSource source;
  ASSERT_TRUE(source.Start());
  RecordingTransport transport;
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kWindowsWaveAudio);
  ASSERT_NE(module, nullptr);
  module->AddRef();
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->RegisterAudioCallback(&transport), 0);
  int device = -1;
  // The lambda assigns device on each try, so the index of the successful lookup is what remains
  // for SetRecordingDevice.
  ASSERT_TRUE(
      Eventually([&] { return (device = WaveDeviceIndex(module, false, "sonavel_tone")) >= 0; }));
  ASSERT_EQ(module->SetRecordingDevice(static_cast<uint16_t>(device)), 0);
  ASSERT_EQ(module->InitRecording(), 0);
  ASSERT_EQ(module->StartRecording(), 0);
  // Half a second of it (PulseAudio's sine source comes in slowly to this backend).
  EXPECT_TRUE(Eventually([&] { return transport.Frames() >= 26400; }, 15000));
  EXPECT_EQ(module->StopRecording(), 0);
  EXPECT_EQ(module->RegisterAudioCallback(nullptr), 0);
  EXPECT_EQ(module->Terminate(), 0);
  module->Release();
  // Checked after Release(), when the module should have closed its wave handles and unprepared
  // its headers.
  EXPECT_EQ(platform::testing::LiveWaveHandles(), 0);
  EXPECT_EQ(platform::testing::PreparedWaveHeaders(), 0);

  EXPECT_FALSE(transport.WrongFormat());
  std::vector<int16_t> samples = transport.Samples();
  ASSERT_GE(samples.size(), 26400u);
  // Keeps the last 24000 frames, half a second. With at least 26400 recorded, the first 2400 (50
  // ms) or more are dropped, which leaves the stream's start out of the measurement.
  samples.erase(samples.begin(), samples.end() - 24000);
  const ToneMeasure measure = MeasureTone(samples, 1, 0, 48000);
  EXPECT_NEAR(measure.frequency, 440.0, 3.0);
  // -15 dB is an RMS of 0.178 of full scale, so a sine passes from a peak of about 0.25.
  EXPECT_GT(measure.rmsDbfs, -15.0);
}

}  // namespace
}  // namespace sonavel::test::pulse
