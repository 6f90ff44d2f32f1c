/*
 * Checks the sound sources that can be played into the simulated speakers: tone, programme, sweep,
 * raw samples and WAV files. Tests start a player, let TapSpeakers run the engine until enough of
 * the mix has been recorded, and then measure that recording instead of comparing samples.
 * Crossings gives the frequency and Peak the level, both per channel of the interleaved stereo
 * mix. The WAV tests write their own small file first and load it through WavFile.
 */
#include <cstdio>
#include <fstream>

#include <unistd.h>

#include "sim_test_support.h"

namespace sonavel::platform::sim::test {
namespace {

class PlayersTest : public SimTest {
 protected:
  // Runs the engine (a started loopback stream) until `frames` of the speakers' mix are tapped.
  std::vector<int16_t> TapSpeakers(size_t frames) {
    // The tap is set before the stream starts, so the recording begins with the first period the
    // engine mixes.
    EXPECT_TRUE(Engine().TapOutput(kSpeakersId, frames));
    Ref<IAudioClient> client;
    Ref<IAudioCaptureClient> capture;
    OpenLoopback(kSpeakersId, Pcm16(48000, 2), &client, &capture);
    EXPECT_EQ(client->Start(), S_OK);
    EXPECT_TRUE(
        Eventually([&] { return Engine().TappedOutput(kSpeakersId).size() == frames * 2; }));
    EXPECT_EQ(client->Stop(), S_OK);
    return Engine().TappedOutput(kSpeakersId);
  }

  static int Crossings(const std::vector<int16_t>& stereo, int channel, size_t from, size_t to) {
    int crossings = 0;
    // Starts one frame late because each step looks back at the frame before it.
    for (size_t frame = from + 1; frame < to; ++frame) {
      crossings += (stereo[2 * (frame - 1) + channel] < 0) != (stereo[2 * frame + channel] < 0);
    }
    return crossings;
  }

  static int16_t Peak(const std::vector<int16_t>& stereo, int channel, size_t from, size_t to) {
    int16_t peak = 0;
    // The range is half open and counted in frames; a frame's sample lies at 2 * frame + channel.
    for (size_t frame = from; frame < to; ++frame) {
      peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(stereo[2 * frame + channel])));
    }
    return peak;
  }
};

TEST_F(PlayersTest, ToneHasItsFrequencyAndLevel) {
  ASSERT_NE(Engine().Play(kSpeakersId, Tone(1000, 0.5)), kNoPlayer);
  const std::vector<int16_t> mix = TapSpeakers(4800);
  for (int channel = 0; channel < 2; ++channel) {
    // 4800 frames are 0.1 s, so 1000 Hz gives 100 cycles and 200 crossings.
    EXPECT_NEAR(Crossings(mix, channel, 0, 4800), 200, 2);
    EXPECT_NEAR(Peak(mix, channel, 0, 4800), 16384, 20);
  }
}

TEST_F(PlayersTest, ProgrammeStartsWith440HzOnBothChannels) {
  ASSERT_NE(Engine().Play(kSpeakersId, Programme()), kNoPlayer);
  const std::vector<int16_t> mix = TapSpeakers(9600);
  for (int channel = 0; channel < 2; ++channel) {
    // Measuring from frame 960 leaves out the fade-in. The 8640 frames left are 0.18 s, and the
    // integer arithmetic gives 158 crossings.
    EXPECT_NEAR(Crossings(mix, channel, 960, 9600), 2 * 440 * 8640 / 48000, 3);
    EXPECT_NEAR(Peak(mix, channel, 960, 9600), 8192, 20);  // -12 dBFS
    EXPECT_LT(Peak(mix, channel, 0, 48), 1000);            // fades in
  }
}

TEST_F(PlayersTest, SweepRisesInFrequency) {
  ASSERT_NE(Engine().Play(kSpeakersId, Sweep(200, 2000, 1.0)), kNoPlayer);
  const std::vector<int16_t> mix = TapSpeakers(9600);
  // Compares two stretches of equal length, 50 ms each, so the counts can stand for frequency
  // directly.
  EXPECT_LT(Crossings(mix, 0, 0, 2400), Crossings(mix, 0, 7200, 9600));
}

TEST_F(PlayersTest, APlayerEndsOrLoopsAndCanBeStopped) {
  // 960 samples in two channels last 10 ms. The 100 ms tapped below therefore outlast this player,
  // while the looped one starts over.
  const PlayerHandle once = Engine().Play(kSpeakersId, PcmVector(NoiseSamples(960), 48000, 2));
  const PlayerHandle looped =
      Engine().Play(kSpeakersId, PcmVector(NoiseSamples(960), 48000, 2, true));
  ASSERT_NE(once, kNoPlayer);
  ASSERT_NE(looped, kNoPlayer);
  EXPECT_EQ(Engine().Play("unknown", Tone(440)), kNoPlayer);
  TapSpeakers(4800);
  EXPECT_FALSE(Engine().IsPlaying(once));
  EXPECT_TRUE(Engine().IsPlaying(looped));
  EXPECT_TRUE(Engine().Stop(looped));
  EXPECT_FALSE(Engine().IsPlaying(looped));
  // A handle that has already been stopped is reported as unknown rather than stopped twice.
  EXPECT_FALSE(Engine().Stop(looped));
}

class WavFileTest : public PlayersTest {
 protected:
  void TearDown() override {
    // Harmless when a test wrote no file, as the result is ignored.
    std::remove(path_.c_str());
    PlayersTest::TearDown();
  }

  void Write(uint16_t format, uint16_t bits, uint32_t rate, uint16_t channels,
             const std::vector<int16_t>& samples) {
    std::ofstream out(path_, std::ios::binary);
    // Integers are written in the host's byte order, so the file is valid only on a little-endian
    // machine.
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // The samples are written as 16-bit values whatever `bits` says; the argument changes only the
    // header.
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // 36 covers "WAVE" (4), the format chunk (8 + 16) and the data chunk's header (8); the extra
    // chunk adds 8 + 2 = 10.
    u32(36 + 10 + dataBytes);
    out.write("WAVE", 4);
    out.write("LIST", 4);  // a chunk to skip
    u32(2);
    u16(0);
    out.write("fmt ", 4);
    u32(16);
    u16(format);
    u16(channels);
    u32(rate);
    u32(rate * channels * bits / 8);
    u16(static_cast<uint16_t>(channels * bits / 8));
    u16(bits);
    out.write("data", 4);
    u32(dataBytes);
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
  }

  // One file per test and process: tests run in parallel.
  std::string path_ = ::testing::TempDir() + "sonavel_sim_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                      std::to_string(getpid()) + ".wav";
};

TEST_F(WavFileTest, PlaysAFileAtItsOwnRateAndChannels) {
  std::vector<int16_t> tone(16000);  // 1 s, 16 kHz mono, 500 Hz
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(16384 * std::sin(2 * 3.141592653589793 * 500 * i / 16000));
  }
  Write(1, 16, 16000, 1, tone);
  std::string error;
  const std::optional<Player> player = WavFile(path_, false, &error);
  ASSERT_TRUE(player) << error;
  ASSERT_NE(Engine().Play(kSpeakersId, *player), kNoPlayer);
  const std::vector<int16_t> mix = TapSpeakers(9600);
  for (int channel = 0; channel < 2; ++channel) {
    // 7200 frames are 0.15 s, so 500 Hz gives 75 cycles and 150 crossings. The first 50 ms are
    // left out, and the mono file must reach both channels.
    EXPECT_NEAR(Crossings(mix, channel, 2400, 9600), 150, 2);
    EXPECT_NEAR(Peak(mix, channel, 2400, 9600), 16384, 300);
  }
}

TEST_F(WavFileTest, RefusesWhatItCannotPlay) {
  std::string error;
  EXPECT_FALSE(WavFile(path_ + ".missing", false, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  Write(1, 8, 8000, 1, std::vector<int16_t>(100));
  EXPECT_FALSE(WavFile(path_, false, &error));
  EXPECT_NE(error.find("16-bit PCM"), std::string::npos);
  {
    // The inner scope closes the stream, so the text is on disk before WavFile reads it.
    std::ofstream out(path_, std::ios::binary);
    out << "not a wave file";
  }
  EXPECT_FALSE(WavFile(path_, false, &error));
  EXPECT_NE(error.find("RIFF"), std::string::npos);
}

}  // namespace
}  // namespace sonavel::platform::sim::test
