/*
 * Records from the simulated microphone through an event-driven capture stream and compares the
 * samples with silence, a tone or the speakers' output. OpenMicrophone prepares the client,
 * capture service and event; the test then calls Start, and Record waits on the event and collects
 * packets. Opening must come before Start, because an event-driven stream does not start without
 * its handle.
 */
#include "sim_test_support.h"

namespace sonavel::platform::sim::test {
namespace {

class CaptureTest : public SimTest {
 protected:
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void OpenMicrophone(const WAVEFORMATEX& format) {
    OpenClient(kMicrophoneId, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
               format, &client_);
    ASSERT_EQ(client_->GetService(IID_IAudioCaptureClient, capture_.PutVoid()), S_OK);
    event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(client_->SetEventHandle(event_), S_OK);
  }

  // Waits for events and reads packets until `frames` frames have come.
  std::vector<int16_t> Record(uint16_t channels, size_t frames,
                              std::vector<CapturedPacket>* packets = nullptr) {
    std::vector<int16_t> samples;
    // The vector holds interleaved values, hence frames times channels. Whole packets are
    // appended, so the result can be longer than asked for, and after a timeout it is shorter.
    while (samples.size() < frames * channels) {
      if (WaitForSingleObject(event_, 500) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "no capture event within 500 ms";
        break;
      }
      EXPECT_EQ(DrainPackets(capture_.get(), channels, &samples, packets), S_OK);
    }
    return samples;
  }

  // The COM references go before the event they use is closed, and the base class tears down last.
  void TearDown() override {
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

TEST_F(CaptureTest, AQuietMicrophoneStillDeliversEveryPeriod) {
  OpenMicrophone(Pcm16(48000, 2));
  ASSERT_EQ(client_->Start(), S_OK);
  std::vector<CapturedPacket> packets;
  const std::vector<int16_t> samples = Record(2, 4800, &packets);
  EXPECT_EQ(samples, std::vector<int16_t>(samples.size(), 0));
  for (size_t i = 0; i < packets.size(); ++i) {
    // 480 frames at 48000 Hz are one 10 ms period. Silence arrives as ordinary zero samples
    // without a flag, and positions run without gaps: packet 3 starts at frame 1440.
    EXPECT_EQ(packets[i].frames, 480u);
    EXPECT_EQ(packets[i].flags, 0u);
    EXPECT_EQ(packets[i].devicePosition, 480u * i);
  }
  EXPECT_EQ(client_->Stop(), S_OK);
}

TEST_F(CaptureTest, MicrophoneRecordsItsPlayer) {
  ASSERT_NE(Engine().Play(kMicrophoneId, Tone(1000, 0.25)), kNoPlayer);
  OpenMicrophone(Pcm16(16000, 1));
  ASSERT_EQ(client_->Start(), S_OK);
  std::vector<CapturedPacket> packets;
  const std::vector<int16_t> recorded = Record(1, 16000 / 2, &packets);
  // The period stays 10 ms at the client's own rate: 16000 / 100 = 160 frames.
  EXPECT_EQ(packets.front().frames, 160u);
  // Past the converter's start, 0.25 s hold 250 cycles at a quarter of full scale.
  int crossings = 0;
  int16_t peak = 0;
  // Index 1600 is 0.1 s into the recording, and 4000 samples at 16000 Hz are 0.25 s. A 1000 Hz
  // tone crosses zero twice a cycle, giving 500 crossings, and 0.25 * 32768 gives the peak of
  // 8192.
  for (size_t i = 1601; i < 1601 + 4000; ++i) {
    crossings += (recorded[i - 1] < 0) != (recorded[i] < 0);
    peak = std::max(peak, recorded[i]);
  }
  EXPECT_NEAR(crossings, 500, 4);
  EXPECT_NEAR(peak, 8192, 250);
  EXPECT_EQ(client_->Stop(), S_OK);
}

TEST_F(CaptureTest, ACableCarriesWhatTheSpeakersPlay) {
  // 48000 / 4 * 2 = 24000 values, which are 12000 stereo frames or 0.25 s.
  const std::vector<int16_t> played = NoiseSamples(48000 / 4 * 2, 5);
  ASSERT_TRUE(Engine().ConnectCable(kMicrophoneId, kSpeakersId));
  ASSERT_NE(Engine().Play(kSpeakersId, PcmVector(played, 48000, 2)), kNoPlayer);
  OpenMicrophone(Pcm16(48000, 2));
  ASSERT_EQ(client_->Start(), S_OK);
  std::vector<int16_t> recorded = Record(2, played.size() / 2);
  // Cuts off what the last packet brought beyond the played length. Playback and capture use the
  // same format, so the samples must match exactly, from the very first frame.
  recorded.resize(played.size());
  EXPECT_TRUE(recorded == played);

  ASSERT_TRUE(Engine().ConnectCable(kMicrophoneId, ""));
  EXPECT_FALSE(Engine().ConnectCable(kSpeakersId, kMicrophoneId));  // flows the wrong way
  EXPECT_EQ(client_->Stop(), S_OK);
}

}  // namespace
}  // namespace sonavel::platform::sim::test
