// The Core Audio device's render and microphone streams on the real platform: a tone the
// module plays on a sink comes back, at its frequency and level, from the module's recording
// of that sink's monitor, as a host that records what it plays would set it up; the other
// sink's monitor stays silent, so the devices chosen are the ones used.
#include "windows/wine_smoke.h"

namespace sonavel::test::wine {
namespace {

struct ToneCase {
  const char* name;
  const char* sink;    // where the tone must arrive
  bool playToDefault;  // played to the default device (a role), not to the sink by index
};

void PrintTo(const ToneCase& toneCase, std::ostream* out) {
  *out << toneCase.name;
}

class WineCoreAudioTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(WineCoreAudioTone, APlayedToneComesBackFromTheSinksMonitor) {
  const std::string sink = GetParam().sink;
  const std::string otherSink = sink == kSinkA ? kSinkB : kSinkA;
  const SinksInUse sinks;
  ASSERT_TRUE(sinks.Held()) << "another test kept the sinks for 100 s";
  ToneLoop loop(1000.0, 0.5);
  ErrorObserver observer;
  ModuleRef module(kWindowsCoreAudio);
  ASSERT_NE(module.get(), nullptr);
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->RegisterEventObserver(&observer), 0);
  ASSERT_EQ(module->RegisterAudioCallback(&loop), 0);
  const int output = DeviceIndex(module.get(), true, sink);
  const int monitor = DeviceIndex(module.get(), false, MonitorOf(sink));
  ASSERT_GE(output, 0) << Listing(Devices(module.get(), true));
  ASSERT_GE(monitor, 0) << Listing(Devices(module.get(), false));
  if (GetParam().playToDefault) {
    ASSERT_EQ(module->SetPlayoutDevice(kDefaultDevice), 0);
  } else {
    ASSERT_EQ(module->SetPlayoutDevice(static_cast<uint16_t>(output)), 0);
  }
  ASSERT_EQ(module->SetRecordingDevice(static_cast<uint16_t>(monitor)), 0);

  // A second module listens to the other sink's monitor.
  ToneLoop other(0.0, 0.0);
  ModuleRef otherModule(kWindowsCoreAudio);
  ASSERT_NE(otherModule.get(), nullptr);
  ASSERT_EQ(otherModule->Init(), 0);
  ASSERT_EQ(otherModule->RegisterAudioCallback(&other), 0);
  const int otherMonitor = DeviceIndex(otherModule.get(), false, MonitorOf(otherSink));
  ASSERT_GE(otherMonitor, 0);
  ASSERT_EQ(otherModule->SetRecordingDevice(static_cast<uint16_t>(otherMonitor)), 0);

  ASSERT_EQ(module->InitPlayout(), 0);
  ASSERT_EQ(module->InitRecording(), 0);
  ASSERT_EQ(otherModule->InitRecording(), 0);
  ASSERT_EQ(module->StartPlayout(), 0);
  ASSERT_EQ(module->StartRecording(), 0);
  ASSERT_EQ(otherModule->StartRecording(), 0);
  uint32_t playoutRate = 0;
  EXPECT_EQ(module->PlayoutSampleRate(playoutRate), 0);

  // A second and a half recorded; the last half is measured (the first blocks may predate the
  // tone).
  EXPECT_TRUE(Eventually(
      [&] { return loop.Rate() != 0 && loop.RecordedFrames() >= 3 * loop.Rate() / 2; }, 15000))
      << loop.RecordedFrames() << " frames recorded, " << loop.PlayRequests()
      << " playout requests";
  EXPECT_TRUE(Eventually(
      [&] { return other.Rate() != 0 && other.RecordedFrames() >= other.Rate() / 2; }, 10000));
  module->Process();
  EXPECT_TRUE(module->IsPlaying());
  EXPECT_TRUE(module->IsRecording());
  EXPECT_EQ(observer.Errors(), 0) << "a stream's thread ended on its own";
  EXPECT_EQ(module->StopRecording(), 0);
  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_EQ(otherModule->StopRecording(), 0);
  EXPECT_FALSE(module->IsPlaying());
  EXPECT_FALSE(module->IsRecording());

  EXPECT_GT(loop.PlayRequests(), 100);
  const uint32_t rate = loop.Rate();
  ASSERT_GT(rate, 0u);
  EXPECT_EQ(loop.RecordedBlocks() > 0 ? loop.RecordedFrames() % (rate / 100) : 1u, 0u)
      << "blocks of 10 ms";
  const std::vector<double> tone = loop.LastFrames(rate / 2);
  ASSERT_FALSE(tone.empty());
  const ToneMeasure measure = MeasureTone(tone, rate);
  EXPECT_NEAR(measure.frequency, 1000.0, 5.0)
      << "recorded at " << rate << " Hz, " << loop.Channels() << " channels; played at "
      << playoutRate << " Hz";
  EXPECT_NEAR(measure.rmsDbfs, SineDbfs(0.5), 1.5);

  const std::vector<double> silence = other.LastFrames(other.Rate() / 2);
  ASSERT_FALSE(silence.empty());
  EXPECT_LT(e2e::RmsDbfs(silence), -90.0) << MonitorOf(otherSink) << " heard the tone";
}

// Sink A is the server's default (48 kHz), sink B is not (44.1 kHz). Wine's default output
// device is an endpoint of its own ("PulseAudio") that plays to the server's default sink.
INSTANTIATE_TEST_SUITE_P(EachOutput, WineCoreAudioTone,
                         ::testing::Values(ToneCase{"SinkA", kSinkA, false},
                                           ToneCase{"SinkB", kSinkB, false},
                                           ToneCase{"DefaultDevice", kSinkA, true}),
                         [](const ::testing::TestParamInfo<ToneCase>& testCase) {
                           return testCase.param.name;
                         });

}  // namespace
}  // namespace sonavel::test::wine
