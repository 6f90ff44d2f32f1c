/*
 * Checks what a loopback capture client receives from the simulated engine: the samples, their
 * packet sizes and positions, and what happens on silence, overflow, a stall or misuse. A test
 * puts a player on an endpoint, opens a loopback stream there, starts it and reads packets through
 * Collect or DrainPackets. Timing is mostly followed through the engine's counters: a test waits
 * until ticks or drops have moved on by a given number, so that a slow machine delays it rather
 * than failing it.
 */
#include "sim_test_support.h"

#include <chrono>
#include <thread>

namespace sonavel::platform::sim::test {
namespace {

using LoopbackTest = SimTest;

struct BitExactCase {
  const char* what;
  MixFormat mix;
  PcmFormat stream;  // also the source's format
  REFERENCE_TIME period;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BitExactCase.
void PrintTo(const BitExactCase& c, std::ostream* out) {
  *out << c.what;
}

class LoopbackBitExactTest : public SimTest, public ::testing::WithParamInterface<BitExactCase> {};

TEST_P(LoopbackBitExactTest, ASourceInTheStreamFormatComesBackUnchanged) {
  const BitExactCase& c = GetParam();
  // Each case adds an endpoint of its own, because the mix format, the supported formats and the
  // period all vary.
  EndpointConfig config;
  config.id = "exact";
  config.mixFormat = c.mix;
  config.supportedFormats = {c.stream};
  config.devicePeriod = c.period;
  ASSERT_TRUE(Engine().AddEndpoint(config));
  // A quarter of a second: at 48000 Hz that is 12000 frames, or 24000 samples in stereo.
  const size_t frames = c.stream.sampleRate / 4;
  // Noise does not repeat as a tone does, so a capture shifted by a single frame would not compare
  // equal.
  const std::vector<int16_t> played = NoiseSamples(frames * c.stream.channels);
  ASSERT_NE(Engine().Play("exact", PcmVector(played, c.stream.sampleRate, c.stream.channels)),
            kNoPlayer);

  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback("exact", Pcm16(c.stream.sampleRate, c.stream.channels), &client, &capture);
  ASSERT_EQ(client->Start(), S_OK);
  // The player starts with the engine clock, so the first packet holds its first frames.
  std::vector<int16_t> captured = Collect(capture.get(), c.stream.channels, frames);
  ASSERT_GE(captured.size(), played.size());
  // The capture may run past the frames asked for, and the comparison needs equal lengths.
  captured.resize(played.size());
  EXPECT_TRUE(captured == played);
  EXPECT_EQ(client->Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Formats, LoopbackBitExactTest,
                         ::testing::Values(BitExactCase{"48k stereo on a float mix",
                                                        {48000, 2, MixSampleType::kFloat32},
                                                        {48000, 2},
                                                        kDefaultDevicePeriod},
                                           BitExactCase{"44.1k mono on a 16-bit mix",
                                                        {44100, 1, MixSampleType::kInt16},
                                                        {44100, 1},
                                                        kDefaultDevicePeriod},
                                           BitExactCase{"mono stream on a stereo mix",
                                                        {48000, 2, MixSampleType::kFloat32},
                                                        {48000, 1},
                                                        kDefaultDevicePeriod},
                                           BitExactCase{"16k stereo, 3 ms period",
                                                        {16000, 2, MixSampleType::kFloat32},
                                                        {16000, 2},
                                                        kMinimumDevicePeriod}),
                         [](const ::testing::TestParamInfo<BitExactCase>& param) {
                           // Test names may hold only letters, digits and underscores, which rules
                           // out the `what` texts with their spaces and dots.
                           return "Case" + std::to_string(param.index);
                         });

TEST_F(LoopbackTest, DeliversNothingWhileNothingPlays) {
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback(kSpeakersId, Pcm16(48000, 2), &client, &capture);
  ASSERT_EQ(client->Start(), S_OK);
  // With nothing to mix the endpoint's clock does not run at all (the engine costs its host
  // nothing); a tap gives it work, silent periods that a loopback client does not hear.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Engine().GetCounters(kSpeakersId).ticks, 0u);
  // A minute of frames is far more than the test needs, so the tap still gives the engine work
  // after the tone has stopped.
  ASSERT_TRUE(Engine().TapOutput(kSpeakersId, 48000 * 60));
  ASSERT_TRUE(Eventually([] { return Engine().GetCounters(kSpeakersId).ticks >= 5; }));
  // The outputs start non-zero here and below, so the zeros checked afterwards must come from the
  // calls.
  UINT32 next = 1;
  EXPECT_EQ(capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
  BYTE* data = reinterpret_cast<BYTE*>(1);
  UINT32 frames = 1;
  DWORD flags = 1;
  // This is a success code, so a caller that tests only for failure would go on with a null
  // pointer and no frames.
  EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(Engine().GetCounters(kSpeakersId).packetsDelivered, 0u);

  const PlayerHandle tone = Engine().Play(kSpeakersId, Tone(1000));
  EXPECT_FALSE(Collect(capture.get(), 2, 480).empty());
  ASSERT_TRUE(Engine().Stop(tone));
  // Once the last period of the tone is read, nothing more comes: counted across engine periods
  // that passed after the stop.
  const uint64_t ticksAtStop = Engine().GetCounters(kSpeakersId).ticks;
  ASSERT_TRUE(
      Eventually([&] { return Engine().GetCounters(kSpeakersId).ticks >= ticksAtStop + 3; }));
  ASSERT_EQ(DrainPackets(capture.get(), 2, nullptr, nullptr), S_OK);
  // Both baselines are taken after the drain. Six more periods with an unchanged count then show
  // that nothing was delivered, not merely that nothing was waiting.
  const uint64_t delivered = Engine().GetCounters(kSpeakersId).packetsDelivered;
  const uint64_t ticksAtDrain = Engine().GetCounters(kSpeakersId).ticks;
  ASSERT_TRUE(
      Eventually([&] { return Engine().GetCounters(kSpeakersId).ticks >= ticksAtDrain + 6; }));
  EXPECT_EQ(capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(Engine().GetCounters(kSpeakersId).packetsDelivered, delivered);
}

TEST_F(LoopbackTest, PacketsAreOnePeriodWithContiguousPositions) {
  ASSERT_NE(Engine().Play(kSpeakersId, Tone(440)), kNoPlayer);
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback(kSpeakersId, Pcm16(48000, 2), &client, &capture);
  ASSERT_EQ(client->Start(), S_OK);
  std::vector<CapturedPacket> packets;
  // 9600 frames at 480 a packet make the twenty packets expected below.
  Collect(capture.get(), 2, 20 * 480, &packets);
  // Read after the capture, so it is an upper limit for the time of each packet.
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  ASSERT_GE(packets.size(), 20u);
  EXPECT_EQ(packets[0].devicePosition, 0u);
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].frames, 480u) << i;
    EXPECT_EQ(packets[i].flags, 0u) << i;
    // The first packet has no predecessor to measure from.
    if (i > 0) {
      EXPECT_EQ(packets[i].devicePosition, packets[i - 1].devicePosition + 480) << i;
      // One period apart; whole periods more where a held-up engine skipped some.
      const UINT64 apart = packets[i].qpcPosition - packets[i - 1].qpcPosition;
      // Times are in units of 100 ns, so a 10 ms period is 100000, with one unit allowed for
      // rounding.
      EXPECT_GE(apart, 99999u) << i;
      // Adding 1 turns the allowed 99999, 100000 and 100001 into remainders 0, 1 and 2. A gap of
      // two periods, 200000, also leaves 1 and passes, while 150000 leaves 50001 and fails.
      EXPECT_LE((apart + 1) % 100000, 2u) << i;
    }
  }
  // Positions are on the performance counter's clock, in the past, not long ago.
  EXPECT_LE(packets.back().qpcPosition, static_cast<UINT64>(now.QuadPart));
  // Both values are compared in the same 100 ns unit, which makes the limit one second.
  EXPECT_LT(static_cast<UINT64>(now.QuadPart) - packets.back().qpcPosition, 10000000u);
}

TEST_F(LoopbackTest, ConvertsToAStreamRateOtherThanTheMix) {
  ASSERT_NE(Engine().Play(kSpeakersId, Tone(1000, 0.5)), kNoPlayer);
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback(kSpeakersId, Pcm16(44100, 1), &client, &capture);
  ASSERT_EQ(client->Start(), S_OK);
  std::vector<CapturedPacket> packets;
  // Half a second is 22050 mono samples, enough for the loop below, which reads up to index 15434.
  const std::vector<int16_t> samples = Collect(capture.get(), 1, 44100 / 2, &packets);
  for (const CapturedPacket& packet : packets) {
    // The period keeps its 10 ms whatever the stream's rate, and at 44100 Hz that is 441 frames.
    EXPECT_EQ(packet.frames, 441u);
  }
  // Skip the converter's start, then count crossings over 0.25 s: 250 cycles.
  int crossings = 0;
  int16_t peak = 0;
  for (size_t i = 4410; i < 4410 + 11025; ++i) {
    // Adds 1 when the sign differs from the previous sample's; zero counts as positive.
    crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    peak = std::max<int16_t>(peak, samples[i]);
  }
  // A cycle crosses zero twice, so 250 cycles give 500.
  EXPECT_NEAR(crossings, 500, 4);
  // Half of full scale: 0.5 * 32768 = 16384.
  EXPECT_NEAR(peak, 16384, 400);
}

TEST_F(LoopbackTest, AFullBufferDropsTheOldestAndFlagsTheGap) {
  EndpointConfig config;
  config.id = "small";
  config.captureBufferDuration = 300000;  // 30 ms: three packets
  ASSERT_TRUE(Engine().AddEndpoint(config));
  ASSERT_NE(Engine().Play("small", Tone(440)), kNoPlayer);
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback("small", Pcm16(48000, 2), &client, &capture);
  ASSERT_EQ(client->Start(), S_OK);
  // Nobody reads during this wait, which is what makes the buffer overflow.
  ASSERT_TRUE(Eventually([] { return Engine().GetCounters("small").packetsDropped >= 2; }));
  UINT32 padding = 0;
  EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
  // Three packets of 480 frames are the most that 30 ms can hold.
  EXPECT_LE(padding, 1440u);
  std::vector<CapturedPacket> packets;
  ASSERT_EQ(DrainPackets(capture.get(), 2, nullptr, &packets), S_OK);
  ASSERT_FALSE(packets.empty());
  // The oldest packets are the ones lost, so the gap lies before the first one left, and its
  // position is past 0.
  EXPECT_EQ(packets[0].flags, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
  EXPECT_GT(packets[0].devicePosition, 0u);
  // One snapshot serves both numbers, because the engine is still running and separate reads could
  // straddle a drop.
  const Counters counters = Engine().GetCounters("small");
  EXPECT_EQ(counters.framesDropped, counters.packetsDropped * 480);
}

TEST_F(LoopbackTest, AStalledEndpointDeliversNothingUntilReleased) {
  ASSERT_NE(Engine().Play(kSpeakersId, Tone(440)), kNoPlayer);
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback(kSpeakersId, Pcm16(48000, 2), &client, &capture);
  ASSERT_EQ(client->Start(), S_OK);
  EXPECT_FALSE(Collect(capture.get(), 2, 480).empty());
  ASSERT_TRUE(Engine().StallPackets(kSpeakersId, true));
  // One skipped period: no packet is on its way any more.
  ASSERT_TRUE(Eventually([] { return Engine().GetCounters(kSpeakersId).stalledTicks >= 1; }));
  ASSERT_EQ(DrainPackets(capture.get(), 2, nullptr, nullptr), S_OK);
  // Counted from after the drain, so five further stalled periods had the chance to deliver
  // something and did not.
  const uint64_t stalledAtDrain = Engine().GetCounters(kSpeakersId).stalledTicks;
  ASSERT_TRUE(Eventually(
      [&] { return Engine().GetCounters(kSpeakersId).stalledTicks >= stalledAtDrain + 5; }));
  UINT32 next = 1;
  EXPECT_EQ(capture->GetNextPacketSize(&next), S_OK);
  EXPECT_EQ(next, 0u);
  ASSERT_TRUE(Engine().StallPackets(kSpeakersId, false));
  // The same client hears audio again without being restarted.
  EXPECT_FALSE(Collect(capture.get(), 2, 480).empty());
}

TEST_F(LoopbackTest, ReadingOutOfOrderIsRefused) {
  ASSERT_NE(Engine().Play(kSpeakersId, Tone(440)), kNoPlayer);
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback(kSpeakersId, Pcm16(48000, 2), &client, &capture);
  EXPECT_EQ(capture->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);
  ASSERT_EQ(client->Start(), S_OK);
  // Waits for a packet, so that the GetBuffer below has something to hold.
  ASSERT_TRUE(Eventually([&] {
    UINT32 next = 0;
    return capture->GetNextPacketSize(&next) == S_OK && next > 0;
  }));
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
  // The refused call must leave `frames` alone, since both releases below depend on it.
  EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_E_OUT_OF_ORDER);
  // A packet is released whole; the refusal leaves it held, so the correct release further down
  // still works.
  EXPECT_EQ(capture->ReleaseBuffer(frames - 1), AUDCLNT_E_INVALID_SIZE);
  // Stopped first, so that the held packet is the one reason left for Reset to refuse.
  EXPECT_EQ(client->Stop(), S_OK);
  EXPECT_EQ(client->Reset(), AUDCLNT_E_BUFFER_OPERATION_PENDING);
  EXPECT_EQ(capture->ReleaseBuffer(frames), S_OK);
  EXPECT_EQ(client->Reset(), S_OK);
  UINT32 padding = 1;
  EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 0u);
}

}  // namespace
}  // namespace sonavel::platform::sim::test
