/*
 * Checks how the simulated audio engine reports failure: faults injected by call name, an endpoint
 * that is unplugged, and a reset of the whole engine. The fault tests arm an error code with a
 * count, then make the named call and compare the result. The other two start streams first,
 * because they check that interfaces a client already holds turn to AUDCLNT_E_DEVICE_INVALIDATED,
 * and that the engine thread ends with the streams.
 */
#include "sim_test_support.h"

namespace sonavel::platform::sim::test {
namespace {

using FaultTest = SimTest;

TEST_F(FaultTest, AFaultFiresTheGivenNumberOfTimes) {
  Ref<IAudioClient> client;
  AudioClient(kSpeakersId, &client);
  REFERENCE_TIME period = 0;
  // A count of 1 is used up by the first call, so the second one succeeds without ClearFaults.
  Engine().InjectFault("IAudioClient::GetDevicePeriod", E_OUTOFMEMORY, 1);
  EXPECT_EQ(client->GetDevicePeriod(&period, nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(client->GetDevicePeriod(&period, nullptr), S_OK);

  // A count of -1 keeps the fault armed call after call, until ClearFaults below removes it.
  Engine().InjectFault("IAudioClient::GetDevicePeriod", AUDCLNT_E_SERVICE_NOT_RUNNING, -1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client->GetDevicePeriod(&period, nullptr), AUDCLNT_E_SERVICE_NOT_RUNNING);
  }
  // One hit from the first fault and three from the second make 4; the successful call in between
  // adds none.
  EXPECT_EQ(Engine().GetCounters().faultsHit, 4u);
  EXPECT_EQ(Engine().GetCounters(kSpeakersId).faultsHit, 4u);
  Engine().ClearFaults();
  EXPECT_EQ(client->GetDevicePeriod(&period, nullptr), S_OK);

  Engine().InjectFault("CoCreateInstance", REGDB_E_CLASSNOTREG, 1);
  Ref<IMMDeviceEnumerator> enumerator;
  EXPECT_EQ(platform::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                       IID_IMMDeviceEnumerator,
                                       reinterpret_cast<void**>(enumerator.Put())),
            REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(enumerator);
}

TEST_F(FaultTest, AFaultCanBeNarrowedToAnInterfaceAndAnEndpoint) {
  // The interface in parentheses narrows the fault to that kind of activation, so activating
  // IAudioClient on the same device still works.
  Engine().InjectFault("IMMDevice::Activate(IAudioEndpointVolume)", E_NOINTERFACE, -1);
  Engine().InjectFault("IMMDevice::OpenPropertyStore", E_FAIL, -1, kHeadphonesId);
  Ref<IMMDevice> speakers;
  Ref<IMMDevice> headphones;
  Device(kSpeakersId, &speakers);
  Device(kHeadphonesId, &headphones);
  Ref<IAudioClient> client;
  Ref<IAudioEndpointVolume> volume;
  EXPECT_EQ(speakers->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.PutVoid()), S_OK);
  EXPECT_EQ(speakers->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.PutVoid()),
            E_NOINTERFACE);
  Ref<IPropertyStore> store;
  EXPECT_EQ(speakers->OpenPropertyStore(STGM_READ, store.Put()), S_OK);
  // The Ref held the speakers' store until this call; finding it empty afterwards shows that no
  // older pointer survives the failure.
  EXPECT_EQ(headphones->OpenPropertyStore(STGM_READ, store.Put()), E_FAIL);
  EXPECT_FALSE(store);
}

TEST_F(FaultTest, UnpluggingInvalidatesTheEndpointsStreams) {
  ASSERT_NE(Engine().Play(kSpeakersId, Tone(440)), kNoPlayer);
  Ref<IAudioClient> loopback;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback(kSpeakersId, Pcm16(48000, 2), &loopback, &capture);
  Ref<IAudioClient> render;
  OpenClient(kSpeakersId, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, Pcm16(48000, 2), &render);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(render->SetEventHandle(event), S_OK);
  Ref<IAudioEndpointVolume> volume;
  Ref<IMMDevice> device;
  Device(kSpeakersId, &device);
  ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.PutVoid()),
            S_OK);
  ASSERT_EQ(loopback->Start(), S_OK);
  ASSERT_EQ(render->Start(), S_OK);
  // Reading one period proves that audio is flowing before the endpoint goes away.
  EXPECT_FALSE(Collect(capture.get(), 2, 480).empty());

  // A waiting client wakes at once and learns of the loss (stalled first, so that no period's
  // event can stand in for it).
  ASSERT_TRUE(Engine().StallPackets(kSpeakersId, true));
  // Clears a signal left by an earlier period. It has to follow the stall, or another period could
  // set the event again.
  ResetEvent(event);
  ASSERT_TRUE(Engine().Unplug(kSpeakersId));
  EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
  UINT32 next = 0;
  EXPECT_EQ(capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
            AUDCLNT_E_DEVICE_INVALIDATED);
  UINT32 padding = 0;
  EXPECT_EQ(render->GetCurrentPadding(&padding), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(loopback->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(loopback->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
  float level = 0;
  EXPECT_EQ(volume->GetMasterVolumeLevelScalar(&level), AUDCLNT_E_DEVICE_INVALIDATED);
  DWORD state = 0;
  // The device object outlives the loss: it still answers, and reports the new state instead of an
  // error.
  EXPECT_EQ(device->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_UNPLUGGED);
  // Stop returned an error above, yet neither stream still counts as started, and without streams
  // the thread has ended.
  EXPECT_EQ(Engine().StartedStreams(), 0);
  EXPECT_FALSE(Engine().EngineThreadRunning());

  // Plugged in again: old clients stay invalid, new ones work.
  ASSERT_TRUE(Engine().StallPackets(kSpeakersId, false));
  ASSERT_TRUE(Engine().SetEndpointState(kSpeakersId, DEVICE_STATE_ACTIVE));
  EXPECT_EQ(capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
  Ref<IAudioClient> fresh;
  Ref<IAudioCaptureClient> freshCapture;
  OpenLoopback(kSpeakersId, Pcm16(48000, 2), &fresh, &freshCapture);
  ASSERT_EQ(fresh->Start(), S_OK);
  EXPECT_FALSE(Collect(freshCapture.get(), 2, 480).empty());
  EXPECT_EQ(fresh->Stop(), S_OK);

  // Let go of the client before closing the event handle it was given.
  render.Reset();
  CloseHandle(event);
}

TEST_F(FaultTest, ResetInvalidatesEverythingAndStopsTheEngine) {
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  OpenLoopback(kSpeakersId, Pcm16(48000, 2), &client, &capture);
  ASSERT_EQ(client->Start(), S_OK);
  EXPECT_TRUE(Engine().EngineThreadRunning());
  Engine().Reset();
  EXPECT_FALSE(Engine().EngineThreadRunning());
  UINT32 next = 0;
  EXPECT_EQ(capture->GetNextPacketSize(&next), AUDCLNT_E_DEVICE_INVALIDATED);
}

}  // namespace
}  // namespace sonavel::platform::sim::test
