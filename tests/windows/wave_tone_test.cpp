// The waveform device on the real waveform API: a tone it plays on a sink through waveOut comes
// back, at its frequency and level, from its waveIn recording of that sink's monitor.
#include "windows/wine_smoke.h"

namespace sonavel::test::wine {
namespace {

TEST(WineWaveDevice, APlayedToneComesBackFromTheSinksMonitor) {
  // Sink B: not the default, so the devices chosen by index are the ones used.
  const std::string sink = kSinkB;
  const SinksInUse sinks;
  ASSERT_TRUE(sinks.Held()) << "another test kept the sinks for 100 s";
  ToneLoop loop(1000.0, 0.5);
  ErrorObserver observer;
  ModuleRef module(kWindowsWaveAudio);
  ASSERT_NE(module.get(), nullptr);
  ASSERT_EQ(module->Init(), 0);
  ASSERT_EQ(module->RegisterEventObserver(&observer), 0);
  ASSERT_EQ(module->RegisterAudioCallback(&loop), 0);
  const int output = DeviceIndex(module.get(), true, sink);
  const int monitor = DeviceIndex(module.get(), false, MonitorOf(sink));
  ASSERT_GE(output, 0) << Listing(Devices(module.get(), true));
  ASSERT_GE(monitor, 0) << Listing(Devices(module.get(), false));
  ASSERT_EQ(module->SetPlayoutDevice(static_cast<uint16_t>(output)), 0);
  ASSERT_EQ(module->SetRecordingDevice(static_cast<uint16_t>(monitor)), 0);
  ASSERT_EQ(module->InitPlayout(), 0);
  ASSERT_EQ(module->InitRecording(), 0);
  ASSERT_EQ(module->StartPlayout(), 0);
  ASSERT_EQ(module->StartRecording(), 0);

  EXPECT_TRUE(Eventually(
      [&] { return loop.Rate() != 0 && loop.RecordedFrames() >= 2 * loop.Rate(); }, 15000))
      << loop.RecordedFrames() << " frames recorded, " << loop.PlayRequests()
      << " playout requests";
  module->Process();
  EXPECT_TRUE(module->IsPlaying());
  EXPECT_TRUE(module->IsRecording());
  EXPECT_EQ(observer.Errors(), 0);
  EXPECT_EQ(module->StopRecording(), 0);
  EXPECT_EQ(module->StopPlayout(), 0);
  EXPECT_FALSE(module->IsPlaying());
  EXPECT_FALSE(module->IsRecording());

  EXPECT_GT(loop.PlayRequests(), 100);
  const uint32_t rate = loop.Rate();
  ASSERT_GT(rate, 0u);
  const std::vector<double> tone = loop.LastFrames(rate);
  ASSERT_FALSE(tone.empty());
  const ToneMeasure measure = MeasureTone(tone, rate);
  EXPECT_NEAR(measure.frequency, 1000.0, 5.0)
      << "recorded at " << rate << " Hz, " << loop.Channels() << " channels";
  EXPECT_NEAR(measure.rmsDbfs, SineDbfs(0.5), 1.5);
}

}  // namespace
}  // namespace sonavel::test::wine
