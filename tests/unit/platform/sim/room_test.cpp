/*
 * Checks what a simulated room adds to the microphone's capture: an echo of the speakers with a
 * set gain and delay, background noise, and a clock that runs fast. Both tests set the room first,
 * then open an event-driven capture stream through the fixture and record about a second or two of
 * it. The echo test recovers lag and gain by correlating the recording with the played samples.
 * The clock test compares the packets' frame counts with their timestamps.
 */
#include <cmath>

#include "platform/sim/sim_room.h"
#include "sim_test_support.h"

namespace sonavel::platform::sim::test {
namespace {

class RoomTest : public SimTest {
 protected:
  void StartMicrophone() {
    OpenClient(kMicrophoneId, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, Pcm16(48000, 2), &client_);
    ASSERT_EQ(client_->GetService(IID_IAudioCaptureClient, capture_.PutVoid()), S_OK);
    event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // An event-driven stream needs its handle before Start. The event is auto-reset, so one
    // successful wait consumes one signal.
    ASSERT_EQ(client_->SetEventHandle(event_), S_OK);
    ASSERT_EQ(client_->Start(), S_OK);
  }
  // The left channel of `frames` frames.
  std::vector<float> Record(size_t frames, std::vector<CapturedPacket>* packets = nullptr) {
    std::vector<int16_t> samples;
    // Two interleaved samples per frame. Whole packets are drained, so the result can hold more
    // than `frames` entries; after a 500 ms wait without a signal it holds fewer.
    while (samples.size() < frames * 2) {
      if (WaitForSingleObject(event_, 500) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "no capture event";
        break;
      }
      EXPECT_EQ(DrainPackets(capture_.get(), 2, &samples, packets), S_OK);
    }
    std::vector<float> left;
    for (size_t i = 0; i < samples.size(); i += 2) {
      left.push_back(samples[i] / 32768.0f);
    }
    return left;
  }
  void TearDown() override {
    // The references go before the event is closed and before SimTest::TearDown, which counts the
    // live objects.
    capture_.Reset();
    client_.Reset();
    if (event_ != nullptr) {
      CloseHandle(event_);
    }
    SimTest::TearDown();
  }

  Ref<IAudioClient> client_;
  Ref<IAudioCaptureClient> capture_;
  HANDLE event_ = nullptr;
};

// The lag (in samples) at which `heard` best matches `played`, and the gain there.
void BestLag(const std::vector<float>& played, const std::vector<float>& heard, size_t from,
             size_t length, size_t maxLag, size_t* lag, double* gain) {
  // Starting below zero makes lag 0 win at first even if its correlation is zero, so the outputs
  // are written whenever maxLag is above 0.
  double best = -1.0;
  for (size_t l = 0; l < maxLag; ++l) {
    double xy = 0.0;
    double xx = 0.0;
    for (size_t i = from; i < from + length; ++i) {
      // Reads up to index from + length + maxLag - 2, so `heard` must reach past the window by
      // nearly maxLag samples.
      xy += static_cast<double>(heard[i + l]) * played[i];
      xx += static_cast<double>(played[i]) * played[i];
    }
    // The magnitude is compared so that an inverted echo matches too; the gain keeps its sign.
    if (std::fabs(xy) > best) {
      best = std::fabs(xy);
      *lag = l;
      *gain = xy / xx;
    }
  }
}

TEST_F(RoomTest, TheMicrophoneHearsTheSpeakersThroughTheEchoPathAndItsDelayCanChange) {
  // Mono noise on both speaker channels, so that the room's mono sum is the same noise.
  std::vector<int16_t> mono = NoiseSamples(48000 * 3, 7);
  std::vector<int16_t> stereo;
  for (int16_t s : mono) {
    stereo.push_back(static_cast<int16_t>(s / 2));
    stereo.push_back(static_cast<int16_t>(s / 2));
  }
  RoomConfig room;
  room.renderId = kSpeakersId;
  room.echoDelayMs = 20.0;
  room.rt60Ms = 0.0;
  room.echoGainDb = -6.0;
  ASSERT_TRUE(SetRoom(kMicrophoneId, room));
  StartMicrophone();
  ASSERT_NE(Engine().Play(kSpeakersId, PcmVector(stereo, 48000, 2)), kNoPlayer);
  std::vector<float> heard = Record(48000);
  ASSERT_TRUE(SetEchoDelay(kMicrophoneId, 50.0));
  std::vector<float> later = Record(48000);
  heard.insert(heard.end(), later.begin(), later.end());

  // The echo is the played sound at -6 dB, 20 ms and the speaker's output latency after it was
  // played; a second later the path is 30 ms longer.
  std::vector<float> played(heard.size(), 0.0f);
  for (size_t i = 0; i < played.size() && i < mono.size(); ++i) {
    played[i] = mono[i] / 2 / 32768.0f;
  }
  size_t before = 0;
  size_t after = 0;
  double gain = 0.0;
  // A 100 ms window starting at 0.5 s, searched over lags up to 250 ms.
  BestLag(played, heard, 24000, 4800, 12000, &before, &gain);
  EXPECT_NEAR(20.0 * std::log10(std::fabs(gain)), -6.0, 0.5);
  // 20 ms at 48 samples per ms is 960. This is only a lower bound because the output latency and
  // the player's start offset add to the lag.
  EXPECT_GE(before, 960u);
  BestLag(played, heard, 96000 - 24000, 4800, 12000, &after, &gain);
  EXPECT_NEAR(20.0 * std::log10(std::fabs(gain)), -6.0, 0.5);
  // Latency and start offset are in both lags and cancel, leaving 50 - 20 = 30 ms, or 1440
  // samples.
  EXPECT_NEAR(static_cast<double>(after) - static_cast<double>(before), 30 * 48.0, 2.0);
  EXPECT_FALSE(SetEchoDelay(kSpeakersId, 10.0));
}

TEST_F(RoomTest, NoiseAndAFastClock) {
  RoomConfig room;
  room.noiseDbfs = -40.0;
  room.clockPpm = 2000.0;
  ASSERT_TRUE(SetRoom(kMicrophoneId, room));
  StartMicrophone();
  std::vector<CapturedPacket> packets;
  const std::vector<float> heard = Record(48000, &packets);
  double energy = 0.0;
  for (float s : heard) {
    energy += static_cast<double>(s) * s;
  }
  // The mean square in dB: -40 dB is a mean square of 0.0001, an RMS of 0.01 of full scale.
  EXPECT_NEAR(10.0 * std::log10(energy / heard.size()), -40.0, 1.0);
  // The packets' times say the microphone takes 2000 ppm more samples per second.
  ASSERT_GT(packets.size(), 50u);
  uint64_t frames = 0;
  // The last packet is left out because the time span runs from the start of the first packet to
  // the start of the last.
  for (size_t i = 0; i + 1 < packets.size(); ++i) {
    frames += packets[i].frames;
  }
  // Positions are in units of 100 ns, ten million to the second.
  const double seconds = (packets.back().qpcPosition - packets.front().qpcPosition) / 1e7;
  EXPECT_NEAR(frames / seconds / 48000.0 - 1.0, 0.002, 0.0003);

  std::string error;
  room.renderId = "nothing";
  EXPECT_FALSE(SetRoom(kMicrophoneId, room, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(ClearRoom(kMicrophoneId));
}

}  // namespace
}  // namespace sonavel::platform::sim::test
