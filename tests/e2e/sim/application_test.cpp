// One application's sound through the facade: the applications playing are listed, one of them
// is captured without the others, and its end ends or pauses the capture as the options say.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/sim/signal_analysis.h"
#include "e2e/sim/sim_fixture.h"

namespace sonavel {
namespace e2e {
namespace {

using ApplicationCaptureTest = SimEndToEndTest;

constexpr int kRate = 16000;

// Level (dBFS) of one frequency in a signal (Goertzel), as an RMS level.
double ToneLevelDb(const std::vector<double>& signal, double frequency, double rate) {
  const double w = 2 * M_PI * frequency / rate;
  double s1 = 0;
  double s2 = 0;
  for (const double x : signal) {
    const double s0 = x + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  const double amplitude = 2 * std::sqrt(power) / static_cast<double>(signal.size());
  return 20 * std::log10(amplitude / std::sqrt(2.0) + 1e-12);
}

// The application named `name` in the capture's list, or -1.
int FindApplication(SonavelInterface& capture, const std::string& name, uint32_t* processId,
                    int* deviceIndex = nullptr, std::string* deviceGuid = nullptr) {
  int count = -1;
  if (capture.GetLoopbackApplicationNum(count) != kCaptureOk) {
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    char found[128];
    char guid[128];
    uint32_t pid = 0;
    int device = -1;
    if (capture.LoopbackApplicationName(i, found, pid, device, guid) == kCaptureOk &&
        name == found) {
      *processId = pid;
      if (deviceIndex != nullptr) {
        *deviceIndex = device;
      }
      if (deviceGuid != nullptr) {
        *deviceGuid = guid;
      }
      return i;
    }
  }
  return -1;
}

// Init, mono 16 kHz, the collector, the options; the caller selects and starts.
void Prepare(SonavelInterface& capture, BlockCollector* collector,
             ApplicationEndAction end = kApplicationEndStops) {
  ASSERT_EQ(capture.Init(), kCaptureOk);
  CaptureOptions options;
  options.applicationEnd = end;
  ASSERT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackSampleRate(kRate), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackChannels(1), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(collector->Callback()), kCaptureOk);
}

std::vector<double> Tail(const std::vector<int16_t>& samples, size_t count) {
  const size_t from = samples.size() > count ? samples.size() - count : 0;
  return Channel(
      std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end()), 1,
      0);
}

long StateOf(SonavelInterface& capture) {
  LoopbackStatus status{};
  capture.GetLoopbackStatus(status);
  return status.state;
}

// Two applications and an anonymous player on the speakers, one application on the
// headphones: the list has the three applications with their pids and devices, and the
// capture of one carries its tone alone.
TEST_F(ApplicationCaptureTest, ListsApplicationsAndCapturesOneWithoutTheOthers) {
  const sim::PlayerHandle alpha =
      sim::Engine().Play(sim::kSpeakersId, sim::Tone(440, 0.25), {"Alpha Player", 4101});
  const sim::PlayerHandle beta =
      sim::Engine().Play(sim::kSpeakersId, sim::Tone(1000, 0.25), {"Beta Radio", 4102});
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(2500, 0.25)), sim::kNoPlayer);
  ASSERT_NE(sim::Engine().Play(sim::kHeadphonesId, sim::Tone(3000, 0.25), {"Gamma", 0}),
            sim::kNoPlayer);
  ASSERT_NE(alpha, sim::kNoPlayer);
  ASSERT_NE(beta, sim::kNoPlayer);

  BlockCollector collector;
  SonavelInterface capture;
  Prepare(capture, &collector);
  int count = -1;
  ASSERT_EQ(capture.GetLoopbackApplicationNum(count), kCaptureOk);
  EXPECT_EQ(count, 3);
  uint32_t pid = 0;
  int device = -1;
  std::string guid;
  EXPECT_GE(FindApplication(capture, "Alpha Player", &pid, &device, &guid), 0);
  EXPECT_EQ(pid, 4101u);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(guid, sim::kSpeakersId);
  EXPECT_GE(FindApplication(capture, "Gamma", &pid, &device, &guid), 0);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(device, 1);
  EXPECT_EQ(guid, sim::kHeadphonesId);
  const int index = FindApplication(capture, "Beta Radio", &pid);
  ASSERT_GE(index, 0);
  EXPECT_EQ(pid, 4102u);

  ASSERT_EQ(capture.SetLoopbackApplication(index), kCaptureOk);
  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureDeviceAlreadySet);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(60));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);

  for (const int length : collector.Lengths()) {
    ASSERT_EQ(length, kRate / 100 * 2);
  }
  const std::vector<double> heard = Tail(collector.Samples(), kRate / 2);
  const double wanted = ToneLevelDb(heard, 1000, kRate);
  EXPECT_NEAR(wanted, 20 * std::log10(0.25 / std::sqrt(2.0)), 1.5);
  for (const double other : {440.0, 2500.0, 3000.0}) {
    EXPECT_LT(ToneLevelDb(heard, other, kRate), wanted - 60) << other << " Hz leaked in";
  }
}

// The application stops playing: by default the capture ends by itself and says why; with
// kApplicationEndPauses it waits, and the same application's next stream is heard.
TEST_F(ApplicationCaptureTest, ApplicationEndEndsOrPausesTheCapture) {
  for (const ApplicationEndAction end : {kApplicationEndStops, kApplicationEndPauses}) {
    SCOPED_TRACE(end);
    const sim::Application application{"Beta Radio", 4102};
    const sim::PlayerHandle first =
        sim::Engine().Play(sim::kSpeakersId, sim::Tone(1000, 0.25), application);
    ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440, 0.25), {"Alpha", 4101}),
              sim::kNoPlayer);
    BlockCollector collector;
    SonavelInterface capture;
    Prepare(capture, &collector, end);
    uint32_t pid = 0;
    const int index = FindApplication(capture, "Beta Radio", &pid);
    ASSERT_GE(index, 0);
    ASSERT_EQ(capture.SetLoopbackApplication(index), kCaptureOk);
    ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
    ASSERT_TRUE(collector.WaitForBlocks(20));

    ASSERT_TRUE(sim::Engine().Stop(first));
    if (end == kApplicationEndStops) {
      EXPECT_TRUE(Eventually([&] { return StateOf(capture) == kLoopbackApplicationEnded; }));
      const size_t blocks = collector.Blocks();
      EXPECT_FALSE(collector.WaitForBlocks(blocks + 1, 300));
      EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
      EXPECT_EQ(StateOf(capture), kLoopbackApplicationEnded);
    } else {
      // Nothing arrives while it does not play, and the capture stays on.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const size_t blocks = collector.Blocks();
      EXPECT_FALSE(collector.WaitForBlocks(blocks + 1, 300));
      EXPECT_EQ(StateOf(capture), kLoopbackCapturing);
      // Another application's new stream is not it; the same application's is.
      ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(3000, 0.25), {"Beta Radio", 9}),
                sim::kNoPlayer);
      ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(1500, 0.25), application),
                sim::kNoPlayer);
      ASSERT_TRUE(collector.WaitForBlocks(blocks + 40));
      EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
      const std::vector<double> heard = Tail(collector.Samples(), kRate / 4);
      const double wanted = ToneLevelDb(heard, 1500, kRate);
      EXPECT_GT(wanted, -20);
      EXPECT_LT(ToneLevelDb(heard, 3000, kRate), wanted - 60);
      EXPECT_LT(ToneLevelDb(heard, 440, kRate), wanted - 60);
    }
    EXPECT_EQ(capture.UnInit(), kCaptureOk);
    sim::Engine().StopAll(sim::kSpeakersId);
  }
}

// A paused capture with the continuous time line keeps time through the pause: silent blocks
// while the application does not play, its next stream after them.
TEST_F(ApplicationCaptureTest, APausedCaptureKeepsTheTimeLine) {
  const sim::Application application{"Beta Radio", 4102};
  const sim::PlayerHandle first =
      sim::Engine().Play(sim::kSpeakersId, sim::Tone(1000, 0.25), application);
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  CaptureOptions options;
  options.applicationEnd = kApplicationEndPauses;
  options.continuousTimeline = 1;
  ASSERT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackSampleRate(kRate), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackChannels(1), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(collector.Callback()), kCaptureOk);
  uint32_t pid = 0;
  const int index = FindApplication(capture, "Beta Radio", &pid);
  ASSERT_GE(index, 0);
  ASSERT_EQ(capture.SetLoopbackApplication(index), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(20));
  ASSERT_TRUE(sim::Engine().Stop(first));
  const size_t paused = collector.Blocks();
  // Blocks keep coming while it does not play, and they are silent.
  ASSERT_TRUE(collector.WaitForBlocks(paused + 30));
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(1500, 0.25), application),
            sim::kNoPlayer);
  ASSERT_TRUE(collector.WaitForBlocks(collector.Blocks() + 40));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  const std::vector<int16_t> samples = collector.Samples();
  const size_t block = kRate / 100;
  const std::vector<int16_t> pause(
      samples.begin() + static_cast<std::ptrdiff_t>((paused + 5) * block),
      samples.begin() + static_cast<std::ptrdiff_t>((paused + 25) * block));
  EXPECT_TRUE(std::all_of(pause.begin(), pause.end(), [](int16_t v) { return v == 0; }));
  EXPECT_GT(ToneLevelDb(Tail(samples, kRate / 4), 1500, kRate), -20);
}

TEST_F(ApplicationCaptureTest, RefusesWhatItCannotCapture) {
  const sim::PlayerHandle player =
      sim::Engine().Play(sim::kSpeakersId, sim::Tone(1000, 0.25), {"Beta Radio", 4102});
  ASSERT_NE(player, sim::kNoPlayer);
  SonavelInterface capture;
  int count = 0;
  EXPECT_EQ(capture.GetLoopbackApplicationNum(count), kCaptureNotInitialized);
  BlockCollector collector;
  Prepare(capture, &collector);
  CaptureOptions options;
  options.applicationEnd = static_cast<ApplicationEndAction>(7);
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureInvalidArgument);
  ASSERT_EQ(capture.GetLoopbackApplicationNum(count), kCaptureOk);
  ASSERT_EQ(count, 1);
  char name[128] = "unchanged";
  uint32_t pid = 7;
  int device = 7;
  EXPECT_EQ(capture.LoopbackApplicationName(1, name, pid, device, nullptr),
            kCaptureInvalidArgument);
  EXPECT_EQ(capture.LoopbackApplicationName(-1, name, pid, device, nullptr),
            kCaptureInvalidArgument);
  EXPECT_EQ(capture.LoopbackApplicationName(0, nullptr, pid, device, nullptr),
            kCaptureInvalidArgument);
  EXPECT_STREQ(name, "unchanged");
  EXPECT_EQ(capture.LoopbackApplicationName(0, name, pid, device, nullptr), kCaptureOk);
  EXPECT_STREQ(name, "Beta Radio");

  // It stopped playing between the list and the choice.
  ASSERT_TRUE(sim::Engine().Stop(player));
  EXPECT_EQ(capture.SetLoopbackApplication(0), kCaptureInitLoopbackFailed);
  EXPECT_EQ(capture.SetLoopbackApplication(0), kCaptureDeviceAlreadySet);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);

  // An index outside the list.
  ASSERT_EQ(capture.Init(), kCaptureOk);
  ASSERT_EQ(capture.GetLoopbackApplicationNum(count), kCaptureOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(capture.SetLoopbackApplication(0), kCaptureSetDeviceFailed);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
