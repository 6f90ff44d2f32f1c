// One application's sound on the server: two players with different application names play
// two tones on one sink; the capture of one has its tone and not the other's, and ends when
// that player ends.
#include <cstdio>
#include <fstream>
#include <memory>

#include "e2e/pulse/pulse_e2e_fixture.h"

namespace sonavel::test::pulse {
namespace {

// Serves both as the device name given to paplay and as the guid the library is expected to
// report.
const char* const kSink = "sonavel_sink_a";

// Level (dBFS, RMS) of one frequency in channel 0 of interleaved samples (Goertzel).
double ToneLevelDb(const std::vector<int16_t>& interleaved, int channels, double frequency,
                   int rate) {
  // The phase step per frame in radians: 1000 Hz at 16000 Hz gives 2π/16, about 0.393. The
  // interleaved data must hold at least one frame, because the result is divided by the frame
  // count.
  const double w = 2 * M_PI * frequency / rate;
  double s1 = 0;
  double s2 = 0;
  size_t frames = 0;
  for (size_t i = 0; i < interleaved.size(); i += static_cast<size_t>(channels), ++frames) {
    const double s0 = interleaved[i] / 32768.0 + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude of the frequency bin. A sine of amplitude A over N frames has magnitude
  // A·N/2, hence the factor 2/N below. Rounding can push a near-zero power slightly negative, so
  // it is clamped before the square root.
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(frames);
  // Dividing by √2 turns peak into RMS: amplitude 0.4 gives 0.283, about -11 dBFS. The added 1e-12
  // keeps the logarithm finite, so pure silence reads -240 dB.
  return 20 * std::log10(amplitude / std::sqrt(2.0) + 1e-12);
}

// Reads the name Linux keeps for the process; if the process is gone the file cannot be opened and
// the result is empty.
std::string ProcessName(uint32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// A player process of its own, with an application name, for `seconds`.
class NamedPlayer {
 public:
  NamedPlayer(const std::string& application, double frequency, double seconds)
      : wav_(WriteToneWav("app-" + application, frequency, 0.4, 48000, 2, seconds)) {
    // Shell blocks until paplay exits, so it gets its own thread. The application name is copied
    // because the constructor's reference may be gone by the time the thread uses it, while wav_
    // is reached through this and is already written.
    thread_ = std::thread([this, application] {
      Shell("paplay --latency-msec=20 --device=" + std::string(kSink) +
            " --property=application.name=" + application + " " + wav_);
    });
  }
  // Blocks until the player has finished, so a test lasts at least as long as its longest player.
  ~NamedPlayer() { Join(); }
  void Join() {
    // Makes a second Join do nothing, and deletes the file only once the player no longer needs
    // it.
    if (thread_.joinable()) {
      thread_.join();
      std::remove(wav_.c_str());
    }
  }

 private:
  std::string wav_;
  std::thread thread_;
};

// An index of -1 means the application was not listed.
struct Found {
  int index = -1;
  uint32_t processId = 0;
  int deviceIndex = -1;
  std::string guid;
};

// Takes a fresh count and walks the list by name. Entries that cannot be read are skipped, and if
// several share the name the last one wins.
Found FindApplication(SonavelInterface& capture, const std::string& name) {
  Found found;
  int count = 0;
  capture.GetLoopbackApplicationNum(count);
  for (int i = 0; i < count; ++i) {
    char text[128];
    char guid[128];
    uint32_t pid = 0;
    int device = -1;
    if (capture.LoopbackApplicationName(i, text, pid, device, guid) == kCaptureOk && name == text) {
      found = {i, pid, device, guid};
    }
  }
  return found;
}

using ApplicationCaptureTest = PulseEndToEndTest;

TEST_F(ApplicationCaptureTest, CapturesOnePlayerAloneAndEndsWithIt) {
  const std::string alpha = "sonavel-test-alpha";
  const std::string beta = "sonavel-test-beta";
  // Alpha is given twice beta's playing time, so the sink still has sound when beta ends and the
  // end of the capture can be put down to beta alone.
  NamedPlayer alphaPlayer(alpha, 440, 5.0);
  NamedPlayer betaPlayer(beta, 1000, 2.5);

  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  Found found;
  ASSERT_TRUE(Eventually([&] {
    found = FindApplication(capture, beta);
    return found.index >= 0 && FindApplication(capture, alpha).index >= 0;
  })) << "the two players were not listed";
  EXPECT_EQ(found.guid, kSink);
  EXPECT_EQ(found.deviceIndex, DeviceIndex(capture, kSink));
  EXPECT_EQ(ProcessName(found.processId), "paplay") << "pid " << found.processId;

  ASSERT_EQ(capture.SetLoopBackSampleRate(16000), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackChannels(1), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(collector.Callback()), kCaptureOk);
  ASSERT_EQ(capture.SetLoopbackApplication(found.index), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(80, 4000));

  // The beta player ends after 2.5 s, the alpha player plays on: the capture ends by itself.
  LoopbackStatus status{};
  // StopLoopback is not called until this state is seen, which proves that the capture noticed the
  // end by itself.
  EXPECT_TRUE(Eventually(
      [&] {
        capture.GetLoopbackStatus(status);
        return status.state == kLoopbackApplicationEnded;
      },
      6000))
      << "state " << status.state;
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);

  for (const int length : collector.Lengths()) {
    // Holds for the last block too: the end of the application must not produce a short one.
    ASSERT_EQ(length, 320);
  }
  const std::vector<int16_t> samples = collector.Samples();
  // More than one second of mono sound at 16 kHz, which also keeps the slice up to sample 12000
  // within the data.
  ASSERT_GT(samples.size(), 16000u);
  // The middle of what was heard: the tone is on from the first frames the monitor delivers.
  const std::vector<int16_t> middle(samples.begin() + 4000, samples.begin() + 12000);
  const ToneMeasure tone = MeasureTone(middle, 1, 0, 16000);
  EXPECT_NEAR(tone.frequency, 1000, 5);
  const double wanted = ToneLevelDb(middle, 1, 1000, 16000);
  EXPECT_NEAR(wanted, SineRmsDbfs(0.4), 2.0);
  // With the wanted tone near -11 dBFS, the other player has to stay below about -61 dBFS.
  EXPECT_LT(ToneLevelDb(middle, 1, 440, 16000), wanted - 50) << "the other player leaked in";
}

// With kApplicationEndPauses the capture outlives the application's stream and hears its next
// one: this process plays twice through its own render stream (same name and pid), another
// player plays throughout and is never heard.
TEST_F(ApplicationCaptureTest, PausedCaptureHearsTheApplicationsNextStream) {
  NamedPlayer other("sonavel-test-other", 440, 5.0);
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  CaptureOptions options;
  options.applicationEnd = kApplicationEndPauses;
  ASSERT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackSampleRate(16000), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackChannels(1), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(collector.Callback()), kCaptureOk);
  const int sink = DeviceIndex(capture, kSink);
  ASSERT_GE(sink, 0);

  // Held by pointer so that the first stream can be ended at a chosen moment while the capture
  // goes on.
  auto first = std::make_unique<ModulePlayer>(1000, 0.4);
  ASSERT_TRUE(first->Start(static_cast<uint16_t>(sink)));
  Found found;
  ASSERT_TRUE(Eventually([&] {
    // The name under which this process's own render stream is listed; the process id check below
    // confirms that it is ours.
    found = FindApplication(capture, "Sonavel");
    return found.index >= 0;
  }));
  EXPECT_EQ(found.processId, static_cast<uint32_t>(::getpid()));
  ASSERT_EQ(capture.SetLoopbackApplication(found.index), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(50, 4000));
  first.reset();

  // Nothing arrives while the application does not play; the capture stays on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t paused = collector.Blocks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(collector.Blocks(), paused);
  LoopbackStatus status{};
  capture.GetLoopbackStatus(status);
  EXPECT_EQ(status.state, kLoopbackCapturing);

  // A different pitch from the first stream, so the recording shows which of the two was heard.
  ModulePlayer second(1500, 0.4);
  ASSERT_TRUE(second.Start(static_cast<uint16_t>(sink)));
  // Counted from the paused total, so blocks of the first stream cannot satisfy the wait.
  ASSERT_TRUE(collector.WaitForBlocks(paused + 100, 5000)) << "the next stream was not heard";
  // The capture stops before the player does, so the end of the recording is still full tone and
  // not the player's fade into silence.
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  second.Stop();
  EXPECT_EQ(capture.UnInit(), kCaptureOk);

  const std::vector<int16_t> samples = collector.Samples();
  // The last 8000 samples, half a second at 16 kHz, come from the second stream. The absence of
  // 1000 Hz below confirms that nothing of the first is left in them.
  const std::vector<int16_t> heard(samples.end() - 8000, samples.end());
  EXPECT_NEAR(MeasureTone(heard, 1, 0, 16000).frequency, 1500, 5);
  const double wanted = ToneLevelDb(heard, 1, 1500, 16000);
  EXPECT_LT(ToneLevelDb(heard, 1, 440, 16000), wanted - 50) << "the other player leaked in";
  EXPECT_LT(ToneLevelDb(heard, 1, 1000, 16000), wanted - 50);
}

#ifdef SONAVEL_CAPTURE_TOOL
// The tool lists a named player and captures it by name until it stops playing.
TEST_F(ApplicationCaptureTest, TheToolListsAndCapturesAPlayer) {
  NamedPlayer player("sonavel-test-tool", 1000, 2.0);
  // The path is quoted for the shell in case it holds spaces. The parentheses used in the calls
  // below send the error output of the whole command into the returned text.
  const std::string tool = std::string("'") + SONAVEL_CAPTURE_TOOL + "' --backend pulse --quiet ";
  std::string list;
  ASSERT_TRUE(Eventually([&] {
    list = Shell("(" + tool + "--apps 2>&1)");
    return list.find("sonavel-test-tool") != std::string::npos;
  })) << list;
  EXPECT_NE(list.find("Sonavel Speakers A"), std::string::npos) << list;
  const char* tmp = std::getenv("TMPDIR");
  // The process id in the name keeps test processes running side by side from writing the same
  // file.
  const std::string out = std::string(tmp != nullptr ? tmp : "/tmp") + "/sonavel-tool-app-" +
                          std::to_string(::getpid()) + ".wav";
  int status = 0;
  // Ten seconds is far longer than the two-second player, so the tool should end because the
  // player stopped and not because its time ran out.
  const std::string output =
      Shell("(" + tool + "--seconds 10 --app sonavel-test-tool --out '" + out + "' 2>&1)", &status);
  std::remove(out.c_str());
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("capturing application \"sonavel-test-tool\""), std::string::npos)
      << output;
  EXPECT_NE(output.find("stopped playing; capture ended"), std::string::npos) << output;
}
#endif

TEST_F(ApplicationCaptureTest, APlayerThatEndedBeforeTheChoiceIsRefused) {
  BlockCollector collector;
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  Found found;
  {
    NamedPlayer player("sonavel-test-short", 1000, 0.6);
    ASSERT_TRUE(Eventually([&] {
      found = FindApplication(capture, "sonavel-test-short");
      return found.index >= 0;
    }));
  }
  // The inner scope has joined the player, so paplay has exited, yet the index still comes from
  // the list made while it played. Choosing it must fail here, before any start, and UnInit must
  // still succeed afterwards.
  EXPECT_EQ(capture.SetLoopbackApplication(found.index), kCaptureInitLoopbackFailed);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

}  // namespace
}  // namespace sonavel::test::pulse
