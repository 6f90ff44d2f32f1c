/*
 * Checks render clients of the simulated engine: that written samples reach the mix and a loopback
 * client, and that padding, clock and events follow what has been played. In two tests Feed runs
 * on its own thread as the application's writer, woken by the stream's event, while the test
 * thread starts the client and reads the result. The client is started only after data has been
 * queued, so that playback does not begin with an empty buffer. The remaining tests queue silence
 * by hand and check the bookkeeping around it.
 */
#include <atomic>

#include "sim_test_support.h"

namespace sonavel::platform::sim::test {
namespace {

using RenderTest = SimTest;

// Writes `samples` (48 kHz stereo) into a render client whenever its event fires, keeping the
// buffer full, until all are written or `stop` is set.
void Feed(IAudioClient* client, IAudioRenderClient* render, HANDLE event,
          const std::vector<int16_t>& samples, const std::atomic<bool>& stop) {
  // A failed ASSERT returns from Feed alone, so the writer thread ends and can still be joined.
  UINT32 bufferFrames = 0;
  ASSERT_EQ(client->GetBufferSize(&bufferFrames), S_OK);
  size_t written = 0;
  const size_t total = samples.size() / 2;
  while (written < total && !stop) {
    UINT32 padding = 0;
    ASSERT_EQ(client->GetCurrentPadding(&padding), S_OK);
    // Limited by the free space and by what is left to write: with a 4800-frame buffer and a
    // padding of 4320, at most 480 frames go in.
    const auto frames =
        static_cast<UINT32>(std::min<size_t>(bufferFrames - padding, total - written));
    if (frames > 0) {
      BYTE* data = nullptr;
      ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
      // A stereo 16-bit frame takes 4 bytes.
      std::memcpy(data, &samples[written * 2], frames * 4);
      ASSERT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
      written += frames;
    }
    // Waiting comes after writing, so the buffer is filled before the stream runs and any event
    // exists. The timeout lets the loop look at `stop` even if no event comes.
    WaitForSingleObject(event, 200);
  }
}

TEST_F(RenderTest, WhatARenderClientWritesReachesLoopbackUnchanged) {
  Ref<IAudioClient> loopback;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback(kSpeakersId, Pcm16(48000, 2), &loopback, &capture);
  Ref<IAudioClient> client;
  // A 100 ms buffer keeps the writer well ahead on a busy machine.
  OpenClient(kSpeakersId, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, Pcm16(48000, 2), &client, 1000000);
  Ref<IAudioRenderClient> render;
  ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.PutVoid()), S_OK);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(client->SetEventHandle(event), S_OK);

  // Half a second of stereo: 24000 frames, 48000 samples.
  const std::vector<int16_t> played = NoiseSamples(48000 / 2 * 2, 7);
  // Pre-fill, then start both; the writer tops the buffer up on every event.
  std::atomic<bool> stop{false};
  UINT32 bufferFrames = 0;
  ASSERT_EQ(client->GetBufferSize(&bufferFrames), S_OK);
  // The 1000000 units of 100 ns asked for are 100 ms, or 4800 frames at 48000 Hz.
  EXPECT_EQ(bufferFrames, 4800u);
  // Loopback runs first so that it misses no rendered frame. It hears nothing while nothing plays,
  // so its capture still begins with the first sample written.
  ASSERT_EQ(loopback->Start(), S_OK);
  std::thread writer([&] { Feed(client.get(), render.get(), event, played, stop); });
  // Waits for a full buffer, so the first periods after Start cannot run dry.
  ASSERT_TRUE(Eventually([&] {
    UINT32 padding = 0;
    return client->GetCurrentPadding(&padding) == S_OK && padding == bufferFrames;
  }));
  ASSERT_EQ(client->Start(), S_OK);
  std::vector<int16_t> captured = Collect(capture.get(), 2, played.size() / 2);
  stop = true;
  writer.join();
  // An underrun would put a gap into the captured noise, so this check tells a late writer from
  // altered samples.
  EXPECT_EQ(Engine().GetCounters(kSpeakersId).renderUnderrunFrames, 0u);
  ASSERT_GE(captured.size(), played.size());
  captured.resize(played.size());
  EXPECT_TRUE(captured == played);

  EXPECT_EQ(client->Stop(), S_OK);
  EXPECT_EQ(loopback->Stop(), S_OK);
  // The client goes before the event handle it was given is closed.
  render.Reset();
  client.Reset();
  CloseHandle(event);
}

TEST_F(RenderTest, PaddingClockAndEventsFollowThePlayedFrames) {
  Ref<IAudioClient> client;
  OpenClient(kSpeakersId, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, Pcm16(48000, 2), &client);
  Ref<IAudioRenderClient> render;
  ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.PutVoid()), S_OK);
  Ref<IAudioClock> clock;
  ASSERT_EQ(client->GetService(IID_IAudioClock, clock.PutVoid()), S_OK);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(client->SetEventHandle(event), S_OK);
  UINT32 bufferFrames = 0;
  ASSERT_EQ(client->GetBufferSize(&bufferFrames), S_OK);
  EXPECT_EQ(bufferFrames, 960u);  // the 20 ms render buffer

  BYTE* data = nullptr;
  // Nothing is held yet, so this refusal is about the size alone.
  EXPECT_EQ(render->GetBuffer(bufferFrames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(render->GetBuffer(bufferFrames, &data), S_OK);
  EXPECT_EQ(render->GetBuffer(1, &data), AUDCLNT_E_OUT_OF_ORDER);
  // The refused release leaves the buffer held, which is why the correct one below still succeeds.
  EXPECT_EQ(render->ReleaseBuffer(bufferFrames + 1, 0), AUDCLNT_E_INVALID_SIZE);
  // With the silent flag the buffer counts as zeros, so nothing has to be written to it.
  ASSERT_EQ(render->ReleaseBuffer(bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  UINT32 padding = 0;
  EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, bufferFrames);

  ASSERT_EQ(client->Start(), S_OK);
  // One event per period; the buffer drains by one period each time.
  int events = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
    // Adds 1 for a signalled wait and 0 for a timeout.
    events += WaitForSingleObject(event, 50) == WAIT_OBJECT_0;
  }
  // 300 ms hold about 30 periods of 10 ms; the wide limits allow for a busy machine.
  EXPECT_GE(events, 10);
  EXPECT_LE(events, 45);
  EXPECT_EQ(client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 0u);
  UINT64 position = 0;
  UINT64 frequency = 0;
  EXPECT_EQ(clock->GetFrequency(&frequency), S_OK);
  EXPECT_EQ(clock->GetPosition(&position, nullptr), S_OK);
  // The clock counts in frames, since its frequency equals the sample rate.
  EXPECT_EQ(frequency, 48000u);
  // The position stops at the 960 frames written: periods that found the buffer empty count as
  // underrun and do not move it.
  EXPECT_EQ(position, bufferFrames);
  EXPECT_GT(Engine().GetCounters(kSpeakersId).renderUnderrunFrames, 0u);

  EXPECT_EQ(client->Stop(), S_OK);
  render.Reset();
  clock.Reset();
  client.Reset();
  CloseHandle(event);
}

TEST_F(RenderTest, SilentReleasesGiveSilentLoopbackPackets) {
  Ref<IAudioClient> loopback;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback(kSpeakersId, Pcm16(48000, 2), &loopback, &capture);
  Ref<IAudioClient> client;
  // Without the event flag the stream can start with no event handle set.
  OpenClient(kSpeakersId, 0, Pcm16(48000, 2), &client);
  Ref<IAudioRenderClient> render;
  ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.PutVoid()), S_OK);
  BYTE* data = nullptr;
  // 960 frames are two periods of 480, hence the two packets expected below.
  ASSERT_EQ(render->GetBuffer(960, &data), S_OK);
  ASSERT_EQ(render->ReleaseBuffer(960, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  ASSERT_EQ(loopback->Start(), S_OK);
  ASSERT_EQ(client->Start(), S_OK);
  std::vector<CapturedPacket> packets;
  const std::vector<int16_t> samples = Collect(capture.get(), 2, 960, &packets);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].flags, AUDCLNT_BUFFERFLAGS_SILENT);
  EXPECT_EQ(packets[1].flags, AUDCLNT_BUFFERFLAGS_SILENT);
  // Two channels of 960 frames make 1920 samples.
  EXPECT_EQ(samples, std::vector<int16_t>(1920, 0));
}

TEST_F(RenderTest, AClientAtAnotherRateIsConverted) {
  // Half a second at the mix rate. The tone below lasts 0.6 s, longer than the tap.
  EXPECT_TRUE(Engine().TapOutput(kSpeakersId, 24000));
  Ref<IAudioClient> client;
  OpenClient(kSpeakersId, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, Pcm16(44100, 2), &client, 1000000);
  Ref<IAudioRenderClient> render;
  ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.PutVoid()), S_OK);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(client->SetEventHandle(event), S_OK);
  // 0.6 s of a 1 kHz tone at 44.1 kHz, half scale.
  std::vector<int16_t> tone(44100 * 6 / 10 * 2);
  for (size_t i = 0; i < tone.size() / 2; ++i) {
    tone[2 * i] = tone[2 * i + 1] =
        static_cast<int16_t>(16384 * std::sin(2 * 3.141592653589793 * 1000 * i / 44100));
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<int16_t> remaining = tone;
    Feed(client.get(), render.get(), event, remaining, stop);
  });
  // Waits until the writer has queued something, so that Start finds data to play.
  ASSERT_TRUE(Eventually([&] {
    UINT32 padding = 0;
    return client->GetCurrentPadding(&padding) == S_OK && padding > 0;
  }));
  ASSERT_EQ(client->Start(), S_OK);
  // 24000 frames in stereo are 48000 samples.
  ASSERT_TRUE(Eventually([] { return Engine().TappedOutput(kSpeakersId).size() == 48000u; }));
  stop = true;
  writer.join();
  EXPECT_EQ(client->Stop(), S_OK);
  const std::vector<int16_t> mix = Engine().TappedOutput(kSpeakersId);
  // Left channel, after the converter's start: 0.25 s hold 250 cycles.
  int crossings = 0;
  // Skips 0.1 s, then looks at 12000 frames, which ends well inside the 24000 tapped.
  for (size_t frame = 4801; frame < 4801 + 12000; ++frame) {
    crossings += (mix[2 * (frame - 1)] < 0) != (mix[2 * frame] < 0);
  }
  // Frames passed on without conversion would play at about 1088 Hz and give some 544 crossings,
  // far outside the tolerance.
  EXPECT_NEAR(crossings, 500, 4);
  render.Reset();
  client.Reset();
  CloseHandle(event);
}

}  // namespace
}  // namespace sonavel::platform::sim::test
