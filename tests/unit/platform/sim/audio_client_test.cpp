/*
 * Checks the HRESULTs that the simulated engine's IAudioClient returns for calls made in and out
 * of order. A test obtains a client for an endpoint id through the fixture, either bare from
 * AudioClient or already initialized from OpenClient, and then steps it through Initialize,
 * SetEventHandle, Start, Stop and Reset. The tests share the fixture's engine, whose stream count
 * and thread state show whether a client's Start and Stop took effect.
 */
#include "platform/core_audio/objects.h"
#include "sim_test_support.h"

namespace sonavel::platform::sim::test {
namespace {

using AudioClientTest = SimTest;

// One client goes through its states in sequence, so each expectation depends on the state the
// calls before it left behind.
TEST_F(AudioClientTest, FollowsTheStreamLifecycle) {
  Ref<IAudioClient> client;
  AudioClient(kSpeakersId, &client);
  UINT32 frames = 0;
  EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Stop(), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_INITIALIZED);
  REFERENCE_TIME period = 0;
  REFERENCE_TIME minimum = 0;
  EXPECT_EQ(client->GetDevicePeriod(&period, &minimum), S_OK);  // needs no stream
  // REFERENCE_TIME counts units of 100 ns, so 100000 is 10 ms and 30000 is 3 ms.
  EXPECT_EQ(period, 100000);
  EXPECT_EQ(minimum, 30000);

  const WAVEFORMATEX format = Pcm16(48000, 2);
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                               &format, nullptr),
            S_OK);
  // Even identical arguments are refused the second time, and the calls below show that the first
  // stream stays usable.
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                               &format, nullptr),
            AUDCLNT_E_ALREADY_INITIALIZED);
  // Initialize asked for a duration of 0, so the engine chose the size: 4800 frames / 48000 Hz =
  // 0.1 s.
  EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
  EXPECT_EQ(frames, 4800u);  // the 100 ms capture buffer
  // The stream was opened without the EVENTCALLBACK flag, so it refuses a handle. The value 1 is
  // no real event and serves only a call that must fail.
  EXPECT_EQ(client->SetEventHandle(reinterpret_cast<HANDLE>(1)),
            AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED);
  // S_FALSE is still a success code: stopping an idle stream is harmless, while starting a running
  // one is an error.
  EXPECT_EQ(client->Stop(), S_FALSE);
  EXPECT_EQ(client->Start(), S_OK);
  EXPECT_TRUE(Engine().EngineThreadRunning());
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(client->Reset(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(client->Stop(), S_OK);
  // This was the only started stream, so the engine thread must have ended by the time Stop
  // returns.
  EXPECT_FALSE(Engine().EngineThreadRunning());
  EXPECT_EQ(client->Reset(), S_OK);
  EXPECT_EQ(client->Start(), S_OK);
  EXPECT_EQ(Engine().StartedStreams(), 1);
  client.Reset();  // releasing a started client stops it
  EXPECT_EQ(Engine().StartedStreams(), 0);
}

TEST_F(AudioClientTest, EventDrivenStreamNeedsItsEvent) {
  Ref<IAudioClient> client;
  OpenClient(kSpeakersId, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, Pcm16(48000, 2), &client);
  EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  // The refused null leaves the stream as it was, and a real event can still be set afterwards.
  EXPECT_EQ(client->SetEventHandle(nullptr), E_INVALIDARG);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(client->SetEventHandle(event), S_OK);
  EXPECT_EQ(client->Start(), S_OK);
  EXPECT_EQ(client->Stop(), S_OK);
  // The client goes first, so that the event is not closed while a stream may still signal it.
  client.Reset();
  CloseHandle(event);
}

TEST_F(AudioClientTest, ServicesMatchTheStreamDirection) {
  struct Case {
    const char* endpoint;
    DWORD flags;
    IID service;
    HRESULT expected;
  };
  // Loopback reads back what a render endpoint plays, so such a stream offers the capture service
  // and refuses the render one, although its endpoint is the speakers.
  const Case cases[] = {
      {kSpeakersId, AUDCLNT_STREAMFLAGS_LOOPBACK, IID_IAudioCaptureClient, S_OK},
      {kSpeakersId, AUDCLNT_STREAMFLAGS_LOOPBACK, IID_IAudioRenderClient,
       AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {kSpeakersId, 0, IID_IAudioRenderClient, S_OK},
      {kSpeakersId, 0, IID_IAudioCaptureClient, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
      {kSpeakersId, 0, IID_IAudioClock, S_OK},
      {kSpeakersId, 0, IID_IAudioEndpointVolume, E_NOINTERFACE},
      {kMicrophoneId, 0, IID_IAudioCaptureClient, S_OK},
      {kMicrophoneId, 0, IID_IAudioRenderClient, AUDCLNT_E_WRONG_ENDPOINT_TYPE},
  };
  for (const Case& c : cases) {
    Ref<IAudioClient> client;
    OpenClient(c.endpoint, c.flags, Pcm16(48000, 2), &client);
    Ref<IUnknown> service;
    EXPECT_EQ(client->GetService(c.service, service.PutVoid()), c.expected)
        << c.endpoint << " flags " << c.flags << " service " << InterfaceName(c.service);
    // A refused request must also leave the output pointer null, or the caller would release
    // something it never received.
    EXPECT_EQ(static_cast<bool>(service), c.expected == S_OK);
  }
  // A service keeps its client alive.
  Ref<IAudioClient> client;
  OpenClient(kSpeakersId, 0, Pcm16(48000, 2), &client);
  Ref<IAudioClock> clock;
  ASSERT_EQ(client->GetService(IID_IAudioClock, clock.PutVoid()), S_OK);
  client.Reset();
  UINT64 frequency = 0;
  EXPECT_EQ(clock->GetFrequency(&frequency), S_OK);
  EXPECT_EQ(frequency, 48000u);
}

TEST_F(AudioClientTest, LoopbackNeedsARenderEndpoint) {
  Ref<IAudioClient> client;
  AudioClient(kMicrophoneId, &client);
  const WAVEFORMATEX format = Pcm16(48000, 2);
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                               &format, nullptr),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  // 0x1 is none of the stream flags. The same client can be tried again because a failed
  // Initialize leaves it uninitialized; otherwise ALREADY_INITIALIZED would come back here.
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x1, 0, 0, &format, nullptr),
            E_INVALIDARG);
  // 30000000 units of 100 ns are 3 s, more than the engine accepts as a buffer.
  EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 30000000, 0, &format, nullptr),
            AUDCLNT_E_BUFFER_SIZE_ERROR);
}

}  // namespace
}  // namespace sonavel::platform::sim::test
