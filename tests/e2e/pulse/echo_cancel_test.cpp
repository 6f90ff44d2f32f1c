// The echo-cancelling microphone on a room built from the server's own modules: what the
// module's render stream plays on speakers A reaches a null sink (the room) through a loopback
// with a delay, and the room's monitor, remapped, is the microphone. A talker plays into the
// room. The module records that microphone through the voice-capture DMO as a host does, and a
// second module records it plainly, for the echo's level and the talker's.
#include <random>

#include "e2e/pulse/pulse_e2e_fixture.h"
#include "e2e/pulse/server_module.h"

namespace sonavel::test::pulse {
namespace {

using EchoCancelTest = PulseEndToEndTest;

constexpr double kTalkerHz = 300.0;
constexpr double kTalkerAmplitude = 0.05;

// Keeps what is recorded; plays the far end (noise in speech's band) when it is a render
// stream's.
class RoomTransport : public AudioTransport {
 public:
  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t, uint8_t channels,
                         uint32_t rate, uint32_t, int32_t, uint32_t, bool,
                         uint32_t& newMicLevel) override {
    const auto* in = static_cast<const int16_t*>(samples);
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < sampleCount; ++i) {
      recorded_.push_back(in[i * channels]);  // the first channel
    }
    rate_ = rate;
    newMicLevel = 0;
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t, uint8_t channels, uint32_t,
                           void* destination, uint32_t& samplesOut) override {
    auto* out = static_cast<int16_t*>(destination);
    for (uint32_t i = 0; i < sampleCount; ++i) {
      // White noise through a 24-sample moving average twice: noise below about 1.5 kHz, where
      // most of speech's energy is, at about -18 dBFS.
      const float white = gauss_(random_);
      first_ += white - firstHistory_[at_];
      firstHistory_[at_] = white;
      const float once = first_ / kSpan;
      second_ += once - secondHistory_[at_];
      secondHistory_[at_] = once;
      at_ = (at_ + 1) % kSpan;
      const float low = 5.0f * second_ / kSpan;
      const auto v = static_cast<int16_t>(std::clamp(low, -1.0f, 1.0f) * 32767);
      for (uint8_t c = 0; c < channels; ++c) {
        out[i * channels + c] = v;
      }
    }
    samplesOut = sampleCount;
    return 0;
  }
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_.size();
  }
  uint32_t Rate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }
  std::vector<int16_t> Recorded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recorded_;
  }

 private:
  std::mutex mutex_;
  std::vector<int16_t> recorded_;
  uint32_t rate_ = 0;
  std::mt19937 random_{5};
  std::normal_distribution<float> gauss_{0.0f, 0.15f};
  static constexpr int kSpan = 24;
  float firstHistory_[kSpan] = {};
  float secondHistory_[kSpan] = {};
  float first_ = 0.0f;
  float second_ = 0.0f;
  int at_ = 0;
};

double EnergyDb(const std::vector<int16_t>& x, size_t from, size_t to) {
  double e = 1e-20;
  to = std::min(to, x.size());
  for (size_t i = from; i < to; ++i) {
    e += (x[i] / 32768.0) * (x[i] / 32768.0);
  }
  return 10.0 * std::log10(e / static_cast<double>(std::max<size_t>(to - from, 1)));
}

// RMS level (dB) of the component at `hz` in x[from, to) sampled at `rate`.
double ToneDb(const std::vector<int16_t>& x, size_t from, size_t to, double hz, double rate) {
  to = std::min(to, x.size());
  double re = 0.0;
  double im = 0.0;
  for (size_t i = from; i < to; ++i) {
    const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
    re += x[i] / 32768.0 * std::cos(phase);
    im += x[i] / 32768.0 * std::sin(phase);
  }
  const double amplitude =
      2.0 * std::sqrt(re * re + im * im) / static_cast<double>(std::max<size_t>(to - from, 1));
  return 20.0 * std::log10(amplitude / std::sqrt(2.0) + 1e-20);
}

// A module with the transport registered; Release()d at the end.
class Module {
 public:
  explicit Module(AudioTransport* transport)
      : module_(CreateAudioDeviceModule(0, kWindowsCoreAudio)) {
    if (module_ != nullptr) {
      module_->AddRef();
      ok_ = module_->Init() == 0 && module_->RegisterAudioCallback(transport) == 0;
    }
  }
  ~Module() {
    if (module_ != nullptr) {
      module_->StopRecording();
      module_->StopPlayout();
      module_->RegisterAudioCallback(nullptr);
      module_->RegisterEventObserver(nullptr);
      module_->Terminate();
      module_->Release();
    }
  }
  bool ok() const { return ok_; }
  AudioDeviceModule* operator->() { return module_; }
  AudioDeviceModule& operator*() { return *module_; }

 private:
  AudioDeviceModule* module_;
  bool ok_ = false;
};

TEST_F(EchoCancelTest, TheEchoOfTheRenderStreamLeavesTheRoomMicrophoneAndTheTalkerStays) {
  // The loopback delays by 40 ms; without rate adjustment (both null sinks run on the same
  // clock) it is a fixed path, as a room is. The talker plays into the room only.
  ServerModule room(
      "module-null-sink sink_name=sonavel_aec_room rate=48000 channels=1 "
      "sink_properties=device.description=SonavelRoom");
  ASSERT_TRUE(room.loaded());
  ASSERT_TRUE(ServerLists("sinks", "sonavel_aec_room"));
  ServerModule echo(
      "module-loopback source=sonavel_sink_a.monitor sink=sonavel_aec_room latency_msec=40 "
      "adjust_time=0 source_dont_move=true sink_dont_move=true");
  if (!echo.loaded()) {
    GTEST_SKIP() << "the " << ServerKind() << " server has no module-loopback";
  }
  ServerModule microphone(
      "module-remap-source master=sonavel_aec_room.monitor source_name=sonavel_aec_mic "
      "source_properties=device.description=SonavelRoomMicrophone");
  if (!microphone.loaded()) {
    GTEST_SKIP() << "the " << ServerKind() << " server has no module-remap-source";
  }
  ASSERT_TRUE(ServerLists("sources", "sonavel_aec_mic"));

  RoomTransport cancelled;  // the far end's player, and the echo-cancelled recording
  ErrorCounter errors;      // outlives the module it is registered with
  Module host(&cancelled);
  ASSERT_TRUE(host.ok());
  ASSERT_EQ(host->RegisterEventObserver(&errors), 0);
  const int speakers = ModuleDeviceIndex(*host, true, "sonavel_sink_a");
  const int mic = ModuleDeviceIndex(*host, false, "sonavel_aec_mic");
  ASSERT_GE(speakers, 0);
  ASSERT_GE(mic, 0);
  ASSERT_EQ(host->SetPlayoutDevice(static_cast<uint16_t>(speakers)), 0);
  ASSERT_EQ(host->InitPlayout(), 0);
  ASSERT_EQ(host->StartPlayout(), 0);
  ASSERT_EQ(host->SetRecordingDevice(static_cast<uint16_t>(mic)), 0);
  ASSERT_EQ(host->EnableBuiltInAEC(true), 0);
  ASSERT_EQ(host->InitRecording(), 0);
  ASSERT_EQ(host->StartRecording(), 0);

  RoomTransport plain;  // the microphone as it is
  Module listener(&plain);
  ASSERT_TRUE(listener.ok());
  ASSERT_EQ(listener->SetRecordingDevice(static_cast<uint16_t>(mic)), 0);
  ASSERT_EQ(listener->InitRecording(), 0);
  ASSERT_EQ(listener->StartRecording(), 0);

  // The far end alone: five seconds to converge, then two measured on both recordings.
  ASSERT_TRUE(Eventually([&] { return cancelled.Size() >= 5 * 16000; }, 30000));
  const size_t outFrom = cancelled.Size();
  const size_t micFrom = plain.Size();
  ASSERT_TRUE(Eventually([&] { return cancelled.Size() >= outFrom + 2 * 16000; }, 10000));
  const size_t outTo = cancelled.Size();
  const size_t micTo = plain.Size();

  // The talker joins for three seconds.
  const std::string talker = WriteToneWav("aec-talker", kTalkerHz, kTalkerAmplitude, 48000, 1, 3.0);
  std::thread talking([&] { Shell("paplay --device=sonavel_aec_room " + talker); });
  const bool talked = Eventually([&] { return cancelled.Size() >= outTo + 3 * 16000; }, 10000);
  talking.join();
  std::remove(talker.c_str());
  ASSERT_TRUE(talked);
  host->Process();  // delivers the errors posted
  EXPECT_EQ(errors.Errors(), 0) << "playout or recording ended on its own";
  EXPECT_EQ(host->StopRecording(), 0);
  EXPECT_EQ(listener->StopRecording(), 0);
  EXPECT_EQ(host->StopPlayout(), 0);

  ASSERT_EQ(cancelled.Rate(), 16000u);
  const uint32_t micRate = plain.Rate();
  ASSERT_GT(micRate, 0u);
  const std::vector<int16_t> out = cancelled.Recorded();
  const std::vector<int16_t> in = plain.Recorded();
  const double micDb = EnergyDb(in, micFrom, micTo);
  const double outDb = EnergyDb(out, outFrom, outTo);
  RecordProperty("echo_db", std::to_string(micDb));
  RecordProperty("erle_db", std::to_string(micDb - outDb));
  EXPECT_GT(micDb, -30.0) << "the far end does not reach the microphone";
  EXPECT_GE(micDb - outDb, 15.0) << "mic " << micDb << " dB, out " << outDb << " dB";

  // The talker, from 0.75 s to 2.25 s after it was started (paplay's start-up included), is in
  // the recording at about the level the microphone has it.
  const double talkerInDb =
      ToneDb(in, micTo + micRate * 3 / 4, micTo + micRate * 9 / 4, kTalkerHz, micRate);
  const double talkerOutDb =
      ToneDb(out, outTo + 16000 * 3 / 4, outTo + 16000 * 9 / 4, kTalkerHz, 16000.0);
  RecordProperty("talker_in_db", std::to_string(talkerInDb));
  RecordProperty("talker_out_db", std::to_string(talkerOutDb));
  EXPECT_NEAR(talkerInDb, SineRmsDbfs(kTalkerAmplitude), 3.0) << "the room has no talker";
  EXPECT_NEAR(talkerOutDb, talkerInDb, 6.0);
  std::printf("room on %s: echo %.1f dB, out %.1f dB (ERLE %.1f dB); talker in %.1f, out %.1f dB\n",
              ServerKind().c_str(), micDb, outDb, micDb - outDb, talkerInDb, talkerOutDb);
}

}  // namespace
}  // namespace sonavel::test::pulse
