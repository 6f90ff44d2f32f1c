/*
 * Checks the two volume controls of the simulated speakers: the endpoint's volume and mute, and
 * the volume of the default audio session. Each test activates a control on the device, changes
 * it, and then obtains a second control to show that the state outlives any one interface. Levels
 * are scalars from 0 to 1, and a value outside that range is refused without touching the current
 * level.
 */
#include "sim_test_support.h"

namespace sonavel::platform::sim::test {
namespace {

using VolumeTest = SimTest;

TEST_F(VolumeTest, EndpointVolumeKeepsLevelMuteAndReportsItsRange) {
  Ref<IMMDevice> device;
  Device(kSpeakersId, &device);
  Ref<IAudioEndpointVolume> volume;
  ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.PutVoid()),
            S_OK);
  float level = 0;
  EXPECT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  EXPECT_EQ(level, 1.0f);
  EXPECT_EQ(volume->SetMasterVolumeLevelScalar(0.5f, nullptr), S_OK);
  EXPECT_EQ(volume->SetMasterVolumeLevelScalar(1.01f, nullptr), E_INVALIDARG);
  EXPECT_EQ(volume->SetMasterVolumeLevelScalar(-0.1f, nullptr), E_INVALIDARG);
  EXPECT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  // Still the level set before the two refused calls.
  EXPECT_EQ(level, 0.5f);

  BOOL mute = TRUE;
  EXPECT_EQ(volume->GetMute(&mute), S_OK);
  EXPECT_FALSE(mute);
  EXPECT_EQ(volume->SetMute(true, nullptr), S_OK);
  // S_FALSE is a success code that says the mute state was already as asked.
  EXPECT_EQ(volume->SetMute(true, nullptr), S_FALSE);
  // The state belongs to the endpoint, not to the control.
  Ref<IAudioEndpointVolume> other;
  ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, other.PutVoid()), S_OK);
  EXPECT_EQ(other->GetMute(&mute), S_OK);
  EXPECT_TRUE(mute);
  float engineLevel = 0;
  bool engineMute = false;
  // The engine's own view must agree with what was set through the interface.
  EXPECT_TRUE(Engine().EndpointVolume(kSpeakersId, &engineLevel, &engineMute));
  EXPECT_TRUE(engineMute);
  EXPECT_EQ(engineLevel, 0.5f);

  UINT channels = 0;
  DWORD mask = 0;
  float minDb = 0;
  float maxDb = 0;
  float step = 0;
  UINT index = 0;
  UINT count = 0;
  EXPECT_EQ(volume->GetChannelCount(&channels), S_OK);
  EXPECT_EQ(volume->QueryHardwareSupport(&mask), S_OK);
  EXPECT_EQ(volume->GetVolumeRange(&minDb, &maxDb, &step), S_OK);
  EXPECT_EQ(volume->GetVolumeStepInfo(&index, &count), S_OK);
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(mask, ENDPOINT_HARDWARE_SUPPORT_VOLUME | ENDPOINT_HARDWARE_SUPPORT_MUTE);
  EXPECT_EQ(minDb, -65.25f);
  EXPECT_EQ(maxDb, 0.0f);
  EXPECT_EQ(step, 0.75f);
  // The range of 65.25 dB in steps of 0.75 dB has 87 intervals and therefore 88 positions.
  EXPECT_EQ(count, 88u);
  EXPECT_EQ(index, 44u);  // half of 87 intervals, rounded
  EXPECT_EQ(volume->GetMute(nullptr), E_POINTER);
}

TEST_F(VolumeTest, SessionVolumeOfTheDefaultSession) {
  Ref<IMMDevice> device;
  Device(kSpeakersId, &device);
  Ref<IAudioSessionManager> manager;
  ASSERT_EQ(device->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr, manager.PutVoid()),
            S_OK);
  Ref<ISimpleAudioVolume> volume;
  // A null session GUID selects the default session, and `false` keeps it to this process.
  ASSERT_EQ(manager->GetSimpleAudioVolume(nullptr, false, volume.Put()), S_OK);
  float level = 0;
  EXPECT_EQ(volume->GetMasterVolume(&level), S_OK);
  EXPECT_EQ(level, 1.0f);
  EXPECT_EQ(volume->SetMasterVolume(0.25f, nullptr), S_OK);
  EXPECT_EQ(volume->SetMasterVolume(2.0f, nullptr), E_INVALIDARG);
  Ref<ISimpleAudioVolume> again;
  ASSERT_EQ(manager->GetSimpleAudioVolume(nullptr, false, again.Put()), S_OK);
  EXPECT_EQ(again->GetMasterVolume(&level), S_OK);
  // The second control reads 0.25: it shares the session's level, and the refused 2.0 left no
  // trace.
  EXPECT_EQ(level, 0.25f);
}

}  // namespace
}  // namespace sonavel::platform::sim::test
