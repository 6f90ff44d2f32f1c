// Streams against the private server: what the sinks play comes back through loopback clients,
// render clients play, capture clients record, with events, padding and clocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <sstream>

#include "unit/platform/pulse/pulse_backend_fixture.h"

namespace sonavel::test::pulse {
namespace {

constexpr double kToneAmplitude = 0.5;

// Skips the onset, then measures one second of the tone on every channel.
void ExpectTone(const std::vector<int16_t>& samples, const WAVEFORMATEX& format, double frequency,
                double amplitude) {
  const int channels = format.nChannels;
  const int rate = static_cast<int>(format.nSamplesPerSec);
  // The first frame above 1000, out of a full scale of 32767, marks where the tone begins. The
  // silence recorded before it is skipped.
  const size_t onset = FirstLoudFrame(samples, channels, 1000);
  ASSERT_NE(onset, std::string::npos) << "nothing came back";
  // Skips another 200 ms, so that the start of playback does not disturb the measurement. At 44.1
  // kHz that is 8820 frames, followed by 44100 to measure.
  const std::vector<int16_t> steady = Slice(samples, channels, onset + rate / 5, rate);
  ASSERT_EQ(steady.size(), static_cast<size_t>(rate) * channels) << "less than a second";
  for (int channel = 0; channel < channels; ++channel) {
    const ToneMeasure measure = MeasureTone(steady, channels, channel, rate);
    // Half a percent, which is 5 Hz either way for a tone of 1000 Hz.
    EXPECT_NEAR(measure.frequency, frequency, frequency * 0.005) << "channel " << channel;
    EXPECT_NEAR(measure.rmsDbfs, SineRmsDbfs(amplitude), 1.0) << "channel " << channel;
  }
}

TEST_F(PulseBackendTest, LoopbackRecordsWhatAnotherClientPlays) {
  Stream loopback;
  ASSERT_EQ(OpenLoopback("sonavel_sink_b", &loopback), S_OK);
  EXPECT_GE(loopback.bufferFrames, loopback.format.nSamplesPerSec / 10);  // 100 ms or more
  ASSERT_EQ(loopback.client->Start(), S_OK);
  // The recording must be running before the player starts, or the beginning of the tone could be
  // lost.
  ASSERT_TRUE(WaitUntilFlowing(loopback.capture.get()));

  const std::string wav = WriteToneWav("pulse-loopback", 1000.0, kToneAmplitude, 48000, 2, 2.5);
  // Shell returns when paplay has finished, after some 2.5 seconds. Playing on a second thread
  // lets this one drain the loopback stream in the meantime.
  std::thread player([&] { Shell("paplay --latency-msec=20 --device=sonavel_sink_b " + wav); });
  std::vector<int16_t> samples;
  const Clock::time_point start = Clock::now();
  HRESULT result = S_OK;
  int packets = 0;
  UINT64 lastPosition = 0;
  // Ends before the tone of 2.5 s is over. The measurement needs 1.2 s after the onset, which
  // leaves about 1.1 s for the player to start. The checks inside are not fatal, because leaving
  // the test with the thread still joinable would terminate the process.
  while (MillisecondsSince(start) < 2300 && SUCCEEDED(result)) {
    result = Drain(loopback.capture.get(), loopback.format.nChannels, &samples, &packets);
    UINT32 padding = 0;
    EXPECT_EQ(loopback.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_LE(padding, loopback.bufferFrames);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The thread is joined and the file removed before the first fatal check, so a failure leaves
  // neither behind.
  player.join();
  std::remove(wav.c_str());
  ASSERT_EQ(result, S_OK);

  // Every packet is one period: 441 frames at 44.1 kHz.
  EXPECT_EQ(samples.size(), static_cast<size_t>(packets) * 441 * 2);
  ExpectTone(samples, loopback.format, 1000.0, kToneAmplitude);

  Ref<IAudioClock> clock;
  ASSERT_EQ(loopback.client->GetService(IID_IAudioClock, clock.PutVoid()), S_OK);
  UINT64 frequency = 0;
  ASSERT_EQ(clock->GetFrequency(&frequency), S_OK);
  // The clock's frequency equals the sample rate, so its positions count frames.
  EXPECT_EQ(frequency, 44100u);
  ASSERT_EQ(clock->GetPosition(&lastPosition, nullptr), S_OK);
  // Two samples make one stereo frame. The position may be ahead of what was read, but never
  // behind it.
  EXPECT_GE(lastPosition, samples.size() / 2);
  EXPECT_EQ(loopback.client->Stop(), S_OK);
  // Stopping a stopped stream is no error, but S_FALSE tells it apart from a real stop. Reset is
  // allowed only once the stream is stopped.
  EXPECT_EQ(loopback.client->Stop(), S_FALSE);
  EXPECT_EQ(loopback.client->Reset(), S_OK);
}

// The corked state of this process's record streams, as the server reports it ("yes"/"no").
std::vector<std::string> CorkedRecordStreams() {
  std::vector<std::string> states;
  for (const std::string& line : Lines(Shell("pactl list source-outputs"))) {
    const size_t at = line.find("Corked:");
    if (at != std::string::npos) {
      // Seven is the length of "Corked:". The extraction skips the blank after it, so " yes" gives
      // "yes".
      std::istringstream state(line.substr(at + 7));
      std::string word;
      state >> word;
      states.push_back(word);
    }
  }
  return states;
}

// A polled stream's loop runs only when its client asks for packets; a start or a stop must
// still reach the server at once, even from a stream that has just been drained.
TEST_F(PulseBackendTest, ALoopbackClientsStartAndStopReachTheServerWithoutAnotherCall) {
  Stream loopback;
  ASSERT_EQ(OpenLoopback("sonavel_sink_b", &loopback), S_OK);
  ASSERT_EQ(loopback.client->Start(), S_OK);
  // The comparison is with a list of exactly one entry, so it also fails if another record stream
  // is on the server.
  EXPECT_TRUE(
      Eventually([] { return CorkedRecordStreams() == std::vector<std::string>{"no"}; }, 5000));
  ASSERT_TRUE(WaitUntilFlowing(loopback.capture.get()));
  std::vector<int16_t> samples;
  int packets = 0;
  // Empties the stream just before the stop, the case in which its loop has no packets left to
  // fetch.
  ASSERT_EQ(Drain(loopback.capture.get(), loopback.format.nChannels, &samples, &packets), S_OK);
  // Nothing is called on the client after this, so a corked state seen below must come from Stop
  // itself.
  ASSERT_EQ(loopback.client->Stop(), S_OK);
  EXPECT_TRUE(
      Eventually([] { return CorkedRecordStreams() == std::vector<std::string>{"yes"}; }, 5000));
}

TEST_F(PulseBackendTest, PacketPositionsAdvanceByAPeriodAndTimesAreRecent) {
  Stream loopback;
  ASSERT_EQ(OpenLoopback("sonavel_sink_a", &loopback), S_OK);
  ASSERT_EQ(loopback.client->Start(), S_OK);
  ASSERT_TRUE(WaitUntilFlowing(loopback.capture.get()));
  UINT64 expectedPosition = 0;
  bool first = true;
  // The counter moves only when a packet was read, so empty answers do not use up the 30.
  for (int packet = 0; packet < 30;) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 position = 0;
    UINT64 qpc = 0;
    const HRESULT result = loopback.capture->GetBuffer(&data, &frames, &flags, &position, &qpc);
    // An empty buffer is a success code and not a failure. No packet was handed out then, so there
    // is nothing to release.
    ASSERT_TRUE(result == S_OK || result == AUDCLNT_S_BUFFER_EMPTY) << std::hex << result;
    if (result == AUDCLNT_S_BUFFER_EMPTY) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      continue;
    }
    // One period of 10 ms at 48 kHz.
    EXPECT_EQ(frames, 480u);
    // The stream has been running for a while, so the first position is unknown and is taken as
    // the start. From there each packet must follow on without a gap: after 4800 comes 5280.
    if (!first) {
      EXPECT_EQ(position, expectedPosition);
    }
    first = false;
    expectedPosition = position + frames;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    // Captured before now, and not long before (generous: a loaded machine).
    EXPECT_LE(static_cast<int64_t>(qpc), now.QuadPart);
    // Both times are in units of 100 ns, so 5000000 is 500 ms, and dividing by 10000 gives
    // milliseconds for the message.
    EXPECT_LT(now.QuadPart - static_cast<int64_t>(qpc), 5000000)
        << "age " << (now.QuadPart - static_cast<int64_t>(qpc)) / 10000 << " ms, packet " << packet;
    // A packet must be released before the next one can be fetched.
    ASSERT_EQ(loopback.capture->ReleaseBuffer(frames), S_OK);
    ++packet;
  }
}

TEST_F(PulseBackendTest, EventDrivenRenderClientPlaysIntoTheSink) {
  Stream loopback;
  ASSERT_EQ(OpenLoopback("sonavel_sink_a", &loopback), S_OK);
  ASSERT_EQ(loopback.client->Start(), S_OK);
  // The loopback runs first, so that it records the rendered tone from its beginning.
  ASSERT_TRUE(WaitUntilFlowing(loopback.capture.get()));

  Stream render;
  ASSERT_EQ(Open(eRender, "sonavel_sink_a", AUDCLNT_STREAMFLAGS_EVENTCALLBACK, &render), S_OK);
  const uint32_t rate = render.format.nSamplesPerSec;
  const uint16_t channels = render.format.nChannels;
  EXPECT_GE(render.bufferFrames, rate / 50);  // 20 ms or more
  EXPECT_LE(render.bufferFrames, rate / 10);
  // An event-driven client must not start without its event, as nothing would tell its owner when
  // to write.
  EXPECT_EQ(render.client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(render.client->SetEventHandle(event), S_OK);

  // As the device's render thread does: a buffer of silence first, then whole periods.
  BYTE* data = nullptr;
  // With the silent flag the contents of the buffer do not count, so it is released without being
  // written.
  ASSERT_EQ(render.render->GetBuffer(render.bufferFrames, &data), S_OK);
  ASSERT_EQ(render.render->ReleaseBuffer(render.bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  UINT32 padding = 0;
  ASSERT_EQ(render.client->GetCurrentPadding(&padding), S_OK);
  // Frames count as queued as soon as they are released, even before Start. The buffer is now
  // full, and not one more frame fits.
  EXPECT_EQ(padding, render.bufferFrames);
  EXPECT_EQ(render.render->GetBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
  ASSERT_EQ(render.client->Start(), S_OK);

  const uint32_t period = rate / 100;
  const double frequency = 440.0;
  const double amplitude = 0.25;
  uint64_t written = 0;
  std::vector<int16_t> captured;
  const Clock::time_point start = Clock::now();
  while (MillisecondsSince(start) < 2000) {
    // The short wait lets the loopback be drained even while no event comes. A timeout is no
    // failure here.
    const DWORD wait = WaitForSingleObject(event, 5);
    if (wait == WAIT_OBJECT_0) {
      ASSERT_EQ(render.client->GetCurrentPadding(&padding), S_OK);
      // Only whole periods are written. With 1000 frames of room at 48 kHz, two periods of 480 go
      // in and the remaining 40 wait for the next event.
      for (UINT32 room = render.bufferFrames - padding; room >= period; room -= period) {
        ASSERT_EQ(render.render->GetBuffer(period, &data), S_OK);
        auto* pcm = reinterpret_cast<int16_t*>(data);
        for (uint32_t i = 0; i < period; ++i, ++written) {
          // The phase follows from the running count of frames and not from the place within the
          // period, so the sine continues without a jump from one buffer to the next.
          const double value = amplitude * std::sin(2.0 * M_PI * frequency * written / rate);
          for (uint16_t c = 0; c < channels; ++c) {
            pcm[i * channels + c] = static_cast<int16_t>(std::lround(value * 32767.0));
          }
        }
        ASSERT_EQ(render.render->ReleaseBuffer(period, 0), S_OK);
      }
    }
    ASSERT_EQ(Drain(loopback.capture.get(), loopback.format.nChannels, &captured), S_OK);
  }
  // The server asked for data all along: well over a period's worth per 10 ms on average.
  EXPECT_GT(written, rate * 3 / 2);
  // The recording starts with the loopback's earlier silence and the silent first buffer, both of
  // which the search for the onset passes over.
  ExpectTone(captured, loopback.format, frequency, amplitude);

  Ref<IAudioClock> clock;
  ASSERT_EQ(render.client->GetService(IID_IAudioClock, clock.PutVoid()), S_OK);
  UINT64 position = 0;
  ASSERT_EQ(clock->GetPosition(&position, nullptr), S_OK);
  // What played is what was written, less what is still queued (and the device's latency).
  ASSERT_EQ(render.client->GetCurrentPadding(&padding), S_OK);
  // The silent first buffer was played as well but is not counted in `written`.
  const uint64_t total = written + render.bufferFrames;
  EXPECT_LE(position, total);
  // The slack of 200 ms also covers what plays between reading the position and reading the
  // padding.
  EXPECT_GE(position + padding + rate / 5, total);

  EXPECT_EQ(render.client->Stop(), S_OK);
  EXPECT_EQ(render.client->Reset(), S_OK);
  ASSERT_EQ(render.client->GetCurrentPadding(&padding), S_OK);
  // Reset drops what was queued; the buffer must no longer count as full.
  EXPECT_LT(padding, render.bufferFrames);
  // The client goes before the event, which it might otherwise signal after the handle was closed.
  render.Release();
  CloseHandle(event);
}

TEST_F(PulseBackendTest, EventDrivenCaptureClientRecordsTheSource) {
  Stream capture;
  ASSERT_EQ(Open(eCapture, "sonavel_source",
                 AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST, &capture),
            S_OK);
  EXPECT_EQ(capture.format.nSamplesPerSec, 48000u);
  EXPECT_EQ(capture.format.nChannels, 1u);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(capture.client->SetEventHandle(event), S_OK);
  ASSERT_EQ(capture.client->Start(), S_OK);
  // A running client refuses both a second Start and a Reset.
  EXPECT_EQ(capture.client->Start(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(capture.client->Reset(), AUDCLNT_E_NOT_STOPPED);

  // The source is silent; what matters is that a packet comes at least every half second, as
  // the microphone thread expects.
  std::vector<int16_t> samples;
  int events = 0;
  const Clock::time_point start = Clock::now();
  while (MillisecondsSince(start) < 1500) {
    // The 500 ms apply to each wait anew, so a single long gap fails the test even if the average
    // rate is fine.
    ASSERT_EQ(WaitForSingleObject(event, 500), WAIT_OBJECT_0) << "no packet for 500 ms";
    ++events;
    // The event resets itself after one wait, and one signal may stand for several packets, so all
    // that is there is read.
    ASSERT_EQ(Drain(capture.capture.get(), 1, &samples), S_OK);
  }
  EXPECT_GT(events, 20);
  // 48000 mono samples are one second, out of the 1.5 s that the loop runs. The rest is allowance
  // for starting up.
  EXPECT_GE(samples.size(), 48000u);
  EXPECT_EQ(FirstLoudFrame(samples, 1, 0), std::string::npos);
  capture.Release();
  CloseHandle(event);
}

TEST_F(PulseBackendTest, ALoopbackClientWithoutEventsRefusesAnEventHandle) {
  Stream loopback;
  ASSERT_EQ(OpenLoopback("sonavel_sink_a", &loopback), S_OK);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  // An event handle is refused unless the client was initialized with the event flag.
  EXPECT_EQ(loopback.client->SetEventHandle(event), AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
  Ref<IAudioRenderClient> render;
  // The stream was opened for loopback, which records, so it offers no render service.
  EXPECT_EQ(loopback.client->GetService(IID_IAudioRenderClient, render.PutVoid()),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  // The flags and format are those the first Initialize accepted, so only the client's state can
  // be the reason to refuse.
  EXPECT_EQ(loopback.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0,
                                        0, &loopback.format, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);
  CloseHandle(event);
}

TEST_F(PulseBackendTest, ABufferLongerThanTwoSecondsIsRefused) {
  Ref<IMMDevice> device;
  ASSERT_EQ(Endpoint(eRender, "sonavel_sink_a", device.Put()), S_OK);
  // Two seconds are 20000000 units of 100 ns. The first value is one unit more, and the second is
  // so large that multiplying it by a sample rate would overflow 64 bits, so the limit has to hold
  // against that too.
  for (REFERENCE_TIME duration :
       {REFERENCE_TIME{20000001}, std::numeric_limits<REFERENCE_TIME>::max()}) {
    for (DWORD streamFlags : {DWORD{AUDCLNT_STREAMFLAGS_LOOPBACK}, DWORD{0}}) {
      Ref<IAudioClient> client;
      // Each combination gets a client of its own, so an earlier attempt cannot influence the
      // answer.
      ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.PutVoid()), S_OK);
      WAVEFORMATEX* mix = nullptr;
      ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
      // The device's own rate and channels with 16-bit samples are an accepted format, which
      // leaves the duration as the cause of the refusal.
      const WAVEFORMATEX format = Pcm16(mix->nSamplesPerSec, mix->nChannels);
      CoTaskMemFree(mix);
      EXPECT_EQ(
          client->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlags, duration, 0, &format, nullptr),
          AUDCLNT_E_BUFFER_SIZE_ERROR)
          << "duration " << duration << ", flags " << streamFlags;
    }
  }
}

}  // namespace
}  // namespace sonavel::test::pulse
