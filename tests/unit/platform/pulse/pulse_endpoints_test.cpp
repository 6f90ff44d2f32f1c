// Enumeration, names, defaults, format answers and volume controls against the private server.
#include <gtest/gtest.h>

#include "unit/platform/pulse/pulse_backend_fixture.h"

namespace sonavel::test::pulse {
namespace {

// Keeps a source unless its name ends in ".monitor", which is eight characters long. The length is
// tested first because size() - 8 would wrap around for a shorter name. "sonavel_sink_b.monitor"
// is dropped and "sonavel_source" stays. The order of pactl's list is kept, since the enumeration
// test compares by position.
std::vector<std::string> CaptureSourceNames() {
  std::vector<std::string> names;
  for (const std::string& name : PactlNames("sources")) {
    if (name.size() < 8 || name.compare(name.size() - 8, 8, ".monitor") != 0) {
      names.push_back(name);
    }
  }
  return names;
}

TEST_F(PulseBackendTest, EnumerationMatchesTheServer) {
  struct Case {
    EDataFlow flow;
    std::vector<std::string> expected;
  };
  // Both expected lists are read from pactl before the first pass, so the set of devices on the
  // server must not change while this loop runs.
  for (const Case& c : {Case{eRender, PactlNames("sinks")}, Case{eCapture, CaptureSourceNames()}}) {
    SCOPED_TRACE(c.flow == eRender ? "render" : "capture");
    // An empty list would match an empty collection and let the test pass with no device compared.
    ASSERT_FALSE(c.expected.empty());
    Ref<IMMDeviceCollection> collection;
    ASSERT_EQ(enumerator_->EnumAudioEndpoints(c.flow, DEVICE_STATE_ACTIVE, collection.Put()), S_OK);
    UINT count = 0;
    ASSERT_EQ(collection->GetCount(&count), S_OK);
    ASSERT_EQ(count, c.expected.size());
    for (UINT i = 0; i < count; ++i) {
      Ref<IMMDevice> device;
      ASSERT_EQ(collection->Item(i, device.Put()), S_OK);
      EXPECT_EQ(IdOf(device.get()), c.expected[i]) << "position " << i;
      DWORD state = 0;
      EXPECT_EQ(device->GetState(&state), S_OK);
      EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
    }
    Ref<IMMDevice> beyond;
    // Valid indexes end at count - 1: with three devices, 0 to 2 are served and 3 is refused. The
    // refusal must also leave the caller's pointer empty.
    EXPECT_EQ(collection->Item(count, beyond.Put()), E_INVALIDARG);
    EXPECT_FALSE(beyond);
  }

  Ref<IMMDeviceCollection> everything;
  ASSERT_EQ(enumerator_->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, everything.Put()), S_OK);
  UINT all = 0;
  everything->GetCount(&all);
  // Asking for both flows in any state gives the two filtered lists together, so monitor sources
  // must be left out on this path as well.
  EXPECT_EQ(all, PactlNames("sinks").size() + CaptureSourceNames().size());

  Ref<IMMDeviceCollection> none;
  // A mask of 0 selects no state, and 7 lies outside EDataFlow, whose values are 0 to 2. Both
  // count as bad arguments and must not be answered with an empty collection.
  EXPECT_EQ(enumerator_->EnumAudioEndpoints(eRender, 0, none.Put()), E_INVALIDARG);
  EXPECT_EQ(
      enumerator_->EnumAudioEndpoints(static_cast<EDataFlow>(7), DEVICE_STATE_ACTIVE, none.Put()),
      E_INVALIDARG);
}

TEST_F(PulseBackendTest, NamesComeFromTheDescriptionsAndDevicesFromTheirIds) {
  Ref<IMMDevice> speakers;
  ASSERT_EQ(Endpoint(eRender, "sonavel_sink_b", speakers.Put()), S_OK);
  EXPECT_EQ(FriendlyNameOf(speakers.get()), "Sonavel Speakers B");
  Ref<IMMDevice> microphone;
  ASSERT_EQ(Endpoint(eCapture, "sonavel_source", microphone.Put()), S_OK);
  EXPECT_EQ(FriendlyNameOf(microphone.get()), "Sonavel Microphone");

  Ref<IMMDevice> byId;
  // An endpoint's id is the server's own name for the device in wide characters, so a name known
  // from pactl can be passed straight in.
  ASSERT_EQ(enumerator_->GetDevice(L"sonavel_sink_b", byId.Put()), S_OK);
  EXPECT_EQ(IdOf(byId.get()), "sonavel_sink_b");
  Ref<IMMDevice> monitor;
  // A sink's monitor gets the same answer as a name that does not exist: it is hidden from lookup
  // by id just as it is from enumeration.
  EXPECT_EQ(enumerator_->GetDevice(L"sonavel_sink_b.monitor", monitor.Put()), E_NOTFOUND);
  EXPECT_EQ(enumerator_->GetDevice(L"no_such_device", monitor.Put()), E_NOTFOUND);
}

TEST_F(PulseBackendTest, DefaultsAreTheServersForEveryRole) {
  const std::string sink = PactlInfoField("Default Sink");
  const std::string source = PactlInfoField("Default Source");
  // The server holds one default per direction and knows nothing of roles, so the three roles must
  // lead to the same device.
  for (ERole role : {eConsole, eMultimedia, eCommunications}) {
    Ref<IMMDevice> render;
    ASSERT_EQ(enumerator_->GetDefaultAudioEndpoint(eRender, role, render.Put()), S_OK);
    EXPECT_EQ(IdOf(render.get()), sink);
    Ref<IMMDevice> capture;
    ASSERT_EQ(enumerator_->GetDefaultAudioEndpoint(eCapture, role, capture.Put()), S_OK);
    EXPECT_EQ(IdOf(capture.get()), source);
  }
  Ref<IMMDevice> device;
  // A default belongs to one direction, so eAll is refused here although enumeration accepts it.
  EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eAll, eConsole, device.Put()), E_INVALIDARG);
}

TEST_F(PulseBackendTest, FormatAnswersFollowTheDevicesOwnSpec) {
  // sonavel_sink_b runs at 44.1 kHz stereo on both servers.
  Ref<IMMDevice> device;
  ASSERT_EQ(Endpoint(eRender, "sonavel_sink_b", device.Put()), S_OK);
  Ref<IAudioClient> client;
  ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.PutVoid()), S_OK);
  WAVEFORMATEX* mix = nullptr;
  // The format is allocated for the caller, who must give it back with CoTaskMemFree. The same
  // holds for the closest match below.
  ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
  EXPECT_EQ(mix->nSamplesPerSec, 44100u);
  EXPECT_EQ(mix->nChannels, 2u);
  CoTaskMemFree(mix);

  const WAVEFORMATEX own = Pcm16(44100, 2);
  WAVEFORMATEX* closest = nullptr;
  // An exact match returns S_OK and leaves the closest format null, so there is nothing to free on
  // this path.
  EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &own, &closest), S_OK);
  EXPECT_EQ(closest, nullptr);
  // The three formats differ from the device in rate alone, in channel count alone and in both.
  // Each must be answered with S_FALSE and the same suggestion, 44.1 kHz stereo with 16 bits.
  for (const WAVEFORMATEX& other : {Pcm16(48000, 2), Pcm16(44100, 1), Pcm16(16000, 1)}) {
    ASSERT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &other, &closest), S_FALSE);
    ASSERT_NE(closest, nullptr);
    EXPECT_EQ(closest->nSamplesPerSec, 44100u);
    EXPECT_EQ(closest->nChannels, 2u);
    EXPECT_EQ(closest->wBitsPerSample, 16u);
    CoTaskMemFree(closest);
    // Cleared so that the null check in the next pass proves that the new call supplied a format,
    // and so that the freed pointer is not used again.
    closest = nullptr;
    // The suggestion is no promise to convert: Initialize refuses the same format outright. A
    // refusal must also leave the client uninitialized, because the checks for
    // AUDCLNT_E_NOT_INITIALIZED below use this same client.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                 &other, nullptr),
              AUDCLNT_E_UNSUPPORTED_FORMAT);
  }
  // Exclusive mode is refused even for the format that shared mode has just accepted.
  EXPECT_EQ(client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &own, &closest),
            AUDCLNT_E_UNSUPPORTED_FORMAT);

  REFERENCE_TIME period = 0;
  REFERENCE_TIME minimum = 0;
  ASSERT_EQ(client->GetDevicePeriod(&period, &minimum), S_OK);
  // REFERENCE_TIME counts units of 100 ns, so 100000 is a period of 10 ms.
  EXPECT_EQ(period, 100000);
  EXPECT_LE(minimum, period);

  // Before Initialize there is no stream; a capture endpoint has no loopback.
  UINT32 frames = 0;
  EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
  EXPECT_EQ(client->Start(), AUDCLNT_E_NOT_INITIALIZED);
  Ref<IMMDevice> microphone;
  ASSERT_EQ(Endpoint(eCapture, "sonavel_source", microphone.Put()), S_OK);
  Ref<IAudioClient> capture;
  ASSERT_EQ(microphone->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, capture.PutVoid()), S_OK);
  const WAVEFORMATEX mono = Pcm16(48000, 1);
  // The format is the source's own, 48 kHz mono, so the loopback flag is what remains to be
  // refused.
  EXPECT_EQ(capture->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, &mono,
                                nullptr),
            AUDCLNT_E_WRONG_ENDPOINT_TYPE);
}

// Reads the first channel's percentage, the text between the first slash and the percent sign
// after it. From "32768 /  50% / -18.06 dB" it takes "  50", and stoi skips the blanks and gives
// 50. Output without such a pair, as when pactl fails, gives -1, which equals no expected volume.
int PactlVolumePercent(const std::string& sink) {
  const std::string text = Shell("pactl get-sink-volume " + sink);
  const size_t slash = text.find('/');
  const size_t percent = text.find('%', slash);
  if (slash == std::string::npos || percent == std::string::npos) {
    return -1;
  }
  return std::stoi(text.substr(slash + 1, percent - slash - 1));
}

TEST_F(PulseBackendTest, EndpointVolumeIsTheSinksVolumeAndMute) {
  Ref<IMMDevice> device;
  ASSERT_EQ(Endpoint(eRender, "sonavel_sink_b", device.Put()), S_OK);
  Ref<IAudioEndpointVolume> volume;
  ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.PutVoid()),
            S_OK);
  UINT channels = 0;
  ASSERT_EQ(volume->GetChannelCount(&channels), S_OK);
  EXPECT_EQ(channels, 2u);

  // The volume is checked in both directions: set here and read by pactl, then set by pactl and
  // read here. A value merely remembered by the interface would fail the second half.
  ASSERT_EQ(volume->SetMasterVolumeLevelScalar(0.5f, nullptr), S_OK);
  EXPECT_EQ(PactlVolumePercent("sonavel_sink_b"), 50);
  Shell("pactl set-sink-volume sonavel_sink_b 30%");
  float level = 0.0f;
  ASSERT_EQ(volume->GetMasterVolumeLevelScalar(&level), S_OK);
  // The tolerance is half of one percent step, which leaves room for rounding in the server's
  // integer volume but not for a neighboring step.
  EXPECT_NEAR(level, 0.30f, 0.005f);
  UINT step = 0;
  UINT steps = 0;
  ASSERT_EQ(volume->GetVolumeStepInfo(&step, &steps), S_OK);
  // One step is one percent and 0 counts as a step, so there are 101 steps and 30% is step 30.
  EXPECT_EQ(step, 30u);
  EXPECT_EQ(steps, 101u);
  // A scalar above 1.0 is refused, not clamped to full volume.
  EXPECT_EQ(volume->SetMasterVolumeLevelScalar(1.5f, nullptr), E_INVALIDARG);

  ASSERT_EQ(volume->SetMute(true, nullptr), S_OK);
  EXPECT_NE(Shell("pactl get-sink-mute sonavel_sink_b").find("yes"), std::string::npos);
  BOOL mute = FALSE;
  ASSERT_EQ(volume->GetMute(&mute), S_OK);
  EXPECT_TRUE(mute);

  float minDb = 0.0f;
  float maxDb = 0.0f;
  float incrementDb = 0.0f;
  ASSERT_EQ(volume->GetVolumeRange(&minDb, &maxDb, &incrementDb), S_OK);
  EXPECT_LT(minDb, maxDb);
  // The range divided by the increment gives the number of intervals, one less than the number of
  // steps: 100 for 101 steps.
  EXPECT_NEAR((maxDb - minDb) / incrementDb, steps - 1, 0.01);
  DWORD support = 0;
  ASSERT_EQ(volume->QueryHardwareSupport(&support), S_OK);
  EXPECT_EQ(support, ENDPOINT_HARDWARE_SUPPORT_VOLUME | ENDPOINT_HARDWARE_SUPPORT_MUTE);

  // Undoes the mute and the 30% volume, which are settings of the sink on the server and would not
  // go away with this client's objects.
  EXPECT_EQ(volume->SetMute(false, nullptr), S_OK);
  EXPECT_EQ(volume->SetMasterVolumeLevelScalar(1.0f, nullptr), S_OK);
  EXPECT_EQ(PactlVolumePercent("sonavel_sink_b"), 100);
}

TEST_F(PulseBackendTest, SessionVolumeAppliesToThisProcesssStreams) {
  Ref<IMMDevice> device;
  ASSERT_EQ(Endpoint(eRender, "sonavel_sink_a", device.Put()), S_OK);
  Ref<IAudioSessionManager> sessions;
  ASSERT_EQ(device->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr, sessions.PutVoid()),
            S_OK);
  Ref<ISimpleAudioVolume> session;
  ASSERT_EQ(sessions->GetSimpleAudioVolume(nullptr, false, session.Put()), S_OK);
  float level = 0.0f;
  ASSERT_EQ(session->GetMasterVolume(&level), S_OK);
  // The session answers with full volume before this test has opened a stream, so its level does
  // not depend on one being there.
  EXPECT_EQ(level, 1.0f);

  Stream render;
  // The server shows a volume per sink input, so a stream must exist before the level is changed.
  // It is never started: being created is enough to be listed.
  ASSERT_EQ(Open(eRender, "sonavel_sink_a", 0, &render), S_OK);
  ASSERT_EQ(session->SetMasterVolume(0.5f, nullptr), S_OK);
  ASSERT_EQ(session->GetMasterVolume(&level), S_OK);
  // The new level is readable at once, and 0.5 has an exact float form, so plain equality will do.
  // The server's view is polled instead. The two blanks in the text searched for come from pactl
  // padding the percentage to three places.
  EXPECT_EQ(level, 0.5f);
  // The server applies it to our playback stream (its sink input).
  const bool applied = Eventually(
      [] { return Shell("pactl list sink-inputs").find("/  50% /") != std::string::npos; }, 5000);
  EXPECT_TRUE(applied) << Shell("pactl list sink-inputs");
  EXPECT_EQ(session->SetMasterVolume(1.0f, nullptr), S_OK);
}

}  // namespace
}  // namespace sonavel::test::pulse
