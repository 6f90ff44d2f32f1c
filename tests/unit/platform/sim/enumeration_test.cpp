/*
 * Checks how the simulated engine lists its endpoints, picks defaults, describes devices and
 * validates new endpoints. Tests change the endpoints through Engine() and observe the result
 * through the COM enumerator, so both sides work on the same set. The helpers turn collections and
 * devices into plain id strings, which lets a whole list be compared in one expectation. The
 * fixture already supplies speakers, headphones and a microphone, and these come ahead of whatever
 * a test adds.
 */
#include "sim_test_support.h"

namespace sonavel::platform::sim::test {
namespace {

class EnumerationTest : public SimTest {
 protected:
  // Ids of the endpoints of a flow in a state mask, in enumeration order.
  std::vector<std::string> Ids(EDataFlow flow, DWORD mask) {
    Ref<IMMDeviceCollection> collection;
    EXPECT_EQ(enumerator_->EnumAudioEndpoints(flow, mask, collection.Put()), S_OK);
    UINT count = 0;
    EXPECT_EQ(collection->GetCount(&count), S_OK);
    std::vector<std::string> ids;
    for (UINT i = 0; i < count; ++i) {
      Ref<IMMDevice> device;
      EXPECT_EQ(collection->Item(i, device.Put()), S_OK);
      ids.push_back(IdOf(device.get()));
    }
    return ids;
  }

  // GetId hands over a string allocated for the caller, so it is copied before CoTaskMemFree
  // releases it. Narrowing character by character keeps an id intact only if it is plain ASCII, as
  // the ids here must be.
  static std::string IdOf(IMMDevice* device) {
    LPWSTR id = nullptr;
    EXPECT_EQ(device->GetId(&id), S_OK);
    const std::wstring wide(id);
    CoTaskMemFree(id);
    return std::string(wide.begin(), wide.end());
  }

  // Any failure becomes "none", so a test that cares about the error code has to call the
  // enumerator itself.
  std::string DefaultId(EDataFlow flow, ERole role) {
    Ref<IMMDevice> device;
    const HRESULT hr = enumerator_->GetDefaultAudioEndpoint(flow, role, device.Put());
    return hr == S_OK ? IdOf(device.get()) : "none";
  }

  // Fields not set here keep the defaults of EndpointConfig. A failed ASSERT ends only this
  // helper, and the test goes on without the endpoint.
  static void Add(const std::string& id, EDataFlow flow, DWORD state) {
    EndpointConfig config;
    config.id = id;
    config.friendlyName = id + " (Test)";
    config.flow = flow;
    config.state = state;
    std::string error;
    ASSERT_TRUE(Engine().AddEndpoint(config, &error)) << error;
  }
};

// The inactive endpoints are added before "hdmi" so that a wider mask has to show them in between,
// not appended at the end.
TEST_F(EnumerationTest, ListsEndpointsInInsertionOrderByFlowAndState) {
  Add("disabled", eRender, DEVICE_STATE_DISABLED);
  Add("unplugged", eRender, DEVICE_STATE_UNPLUGGED);
  Add("hdmi", eRender, DEVICE_STATE_ACTIVE);
  Add("line-in", eCapture, DEVICE_STATE_ACTIVE);

  EXPECT_EQ(Ids(eRender, DEVICE_STATE_ACTIVE),
            (std::vector<std::string>{kSpeakersId, kHeadphonesId, "hdmi"}));
  EXPECT_EQ(
      Ids(eRender, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED),
      (std::vector<std::string>{kSpeakersId, kHeadphonesId, "disabled", "unplugged", "hdmi"}));
  EXPECT_EQ(Ids(eRender, DEVICE_STATE_UNPLUGGED), (std::vector<std::string>{"unplugged"}));
  EXPECT_EQ(Ids(eCapture, DEVICE_STATE_ACTIVE),
            (std::vector<std::string>{kMicrophoneId, "line-in"}));
  // eAll keeps one insertion order over both flows: the microphone stands before "hdmi", so the
  // list is not grouped by direction.
  EXPECT_EQ(
      Ids(eAll, DEVICE_STATE_ACTIVE),
      (std::vector<std::string>{kSpeakersId, kHeadphonesId, kMicrophoneId, "hdmi", "line-in"}));

  // Unplugging takes the endpoint out of the active list through its state, while RemoveEndpoint
  // drops it from the engine. Ids() enumerates anew on each call and so sees both changes.
  ASSERT_TRUE(Engine().Unplug(kSpeakersId));
  EXPECT_EQ(Ids(eRender, DEVICE_STATE_ACTIVE), (std::vector<std::string>{kHeadphonesId, "hdmi"}));
  ASSERT_TRUE(Engine().RemoveEndpoint("hdmi"));
  EXPECT_EQ(Ids(eRender, DEVICE_STATE_ACTIVE), (std::vector<std::string>{kHeadphonesId}));
}

TEST_F(EnumerationTest, RefusesBadArguments) {
  Ref<IMMDeviceCollection> collection;
  // The mask needs at least one state bit and none beyond the four defined ones, 0x1 to 0x8, so
  // both 0 and 0x10 are refused.
  EXPECT_EQ(enumerator_->EnumAudioEndpoints(eRender, 0, collection.Put()), E_INVALIDARG);
  EXPECT_EQ(enumerator_->EnumAudioEndpoints(eRender, 0x10, collection.Put()), E_INVALIDARG);
  // 7 lies outside EDataFlow. The mask 1 is DEVICE_STATE_ACTIVE, so the flow is the only bad
  // argument.
  EXPECT_EQ(enumerator_->EnumAudioEndpoints(static_cast<EDataFlow>(7), 1, collection.Put()),
            E_INVALIDARG);
  EXPECT_EQ(enumerator_->EnumAudioEndpoints(eRender, 1, nullptr), E_POINTER);
  ASSERT_EQ(enumerator_->EnumAudioEndpoints(eRender, 1, collection.Put()), S_OK);
  Ref<IMMDevice> device;
  // Speakers and headphones are the two active render endpoints, so the valid indexes are 0 and 1,
  // and 2 is the first one past the end.
  EXPECT_EQ(collection->Item(2, device.Put()), E_INVALIDARG);
  EXPECT_FALSE(device);
  // A default belongs to one direction, so eAll is refused here although enumeration accepts it.
  EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eAll, eConsole, device.Put()), E_INVALIDARG);
  EXPECT_EQ(enumerator_->GetDevice(L"no such endpoint", device.Put()), E_NOTFOUND);
}

TEST_F(EnumerationTest, DefaultsFollowRolesAndFallBackToAnActiveEndpoint) {
  EXPECT_EQ(DefaultId(eRender, eConsole), kSpeakersId);
  EXPECT_EQ(DefaultId(eRender, eMultimedia), kSpeakersId);
  // The communications role has a default of its own, apart from the console and multimedia roles.
  EXPECT_EQ(DefaultId(eRender, eCommunications), kHeadphonesId);
  EXPECT_EQ(DefaultId(eCapture, eConsole), kMicrophoneId);
  EXPECT_EQ(DefaultId(eCapture, eCommunications), kMicrophoneId);

  ASSERT_TRUE(Engine().SetDefault(eRender, eConsole, kHeadphonesId));
  EXPECT_EQ(DefaultId(eRender, eConsole), kHeadphonesId);
  EXPECT_FALSE(Engine().SetDefault(eRender, eConsole, kMicrophoneId));  // wrong flow

  // The headphones are the chosen console default at this point. Once disabled they no longer
  // qualify, and the speakers, still active, take their place.
  ASSERT_TRUE(Engine().SetEndpointState(kHeadphonesId, DEVICE_STATE_DISABLED));
  EXPECT_EQ(DefaultId(eRender, eConsole), kSpeakersId);
  // The microphone was the only capture endpoint, so there is nothing left to fall back to.
  ASSERT_TRUE(Engine().RemoveEndpoint(kMicrophoneId));
  EXPECT_EQ(DefaultId(eCapture, eConsole), "none");
  Ref<IMMDevice> device;
  EXPECT_EQ(enumerator_->GetDefaultAudioEndpoint(eCapture, eConsole, device.Put()), E_NOTFOUND);
}

TEST_F(EnumerationTest, DeviceReportsNameIdAndStateAndOutlivesItsRemoval) {
  Ref<IMMDevice> device;
  Device(kSpeakersId, &device);
  Ref<IPropertyStore> store;
  ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.Put()), S_OK);
  // GetValue fills this with a string that the caller owns. PropVariantClear must free it before
  // the variable is used for the next property, or the first string leaks.
  PROPVARIANT value;
  ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &value), S_OK);
  ASSERT_EQ(value.vt, VT_LPWSTR);
  EXPECT_EQ(std::wstring(value.pwszVal), Wide(kSpeakersName));
  PropVariantClear(&value);
  ASSERT_EQ(store->GetValue(PKEY_Device_DeviceDesc, &value), S_OK);
  EXPECT_EQ(std::wstring(value.pwszVal), L"Speakers");
  PropVariantClear(&value);

  DWORD state = 0;
  EXPECT_EQ(device->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
  // The device reference taken earlier stays valid after the removal: it still knows its id and
  // reports NOTPRESENT, but it can no longer activate a client.
  ASSERT_TRUE(Engine().RemoveEndpoint(kSpeakersId));
  EXPECT_EQ(device->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
  EXPECT_EQ(IdOf(device.get()), kSpeakersId);
  Ref<IAudioClient> client;
  EXPECT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.PutVoid()),
            AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_FALSE(client);
}

// A missing name is not an error: GetValue returns S_OK with VT_EMPTY. Callers therefore have to
// check vt before they read pwszVal.
TEST_F(EnumerationTest, AnEndpointWithoutANameHasAnEmptyValue) {
  EndpointConfig config;
  config.id = "nameless";
  ASSERT_TRUE(Engine().AddEndpoint(config));
  Ref<IMMDevice> device;
  Device("nameless", &device);
  Ref<IPropertyStore> store;
  ASSERT_EQ(device->OpenPropertyStore(STGM_READ, store.Put()), S_OK);
  PROPVARIANT value;
  ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  PropVariantClear(&value);
}

// Each case spoils one field of a configuration that is otherwise accepted, so a refusal can be
// traced to that field. A refusal must also fill in the error text.
TEST_F(EnumerationTest, AddEndpointRefusesBadConfigurations) {
  struct Case {
    const char* what;
    std::function<void(EndpointConfig&)> spoil;
  };
  // The values sit close to the limits: 29999 units of 100 ns are just under 3 ms, state 3
  // combines the ACTIVE and DISABLED bits where one state is required, and the byte 0xff never
  // occurs in valid UTF-8.
  const Case cases[] = {
      {"empty id", [](EndpointConfig& c) { c.id.clear(); }},
      {"duplicate id", [](EndpointConfig& c) { c.id = kSpeakersId; }},
      {"period below 3 ms", [](EndpointConfig& c) { c.devicePeriod = 29999; }},
      {"no mix channels", [](EndpointConfig& c) { c.mixFormat.channels = 0; }},
      {"flow eAll", [](EndpointConfig& c) { c.flow = eAll; }},
      {"two states", [](EndpointConfig& c) { c.state = 3; }},
      {"bad supported rate",
       [](EndpointConfig& c) {
         c.supportedFormats = {{0, 2}};
       }},
      {"invalid UTF-8", [](EndpointConfig& c) { c.friendlyName = "\xff"; }},
  };
  for (const Case& c : cases) {
    // A fresh configuration for each case keeps one spoiled field from carrying over into the
    // next.
    EndpointConfig config;
    config.id = "new";
    c.spoil(config);
    std::string error;
    EXPECT_FALSE(Engine().AddEndpoint(config, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  EndpointConfig config;
  // The id of the refused attempts is used again on purpose: had one of them been registered, this
  // addition would fail as a duplicate. It also shows that the minimum period itself is allowed.
  config.id = "new";
  config.devicePeriod = kMinimumDevicePeriod;
  EXPECT_TRUE(Engine().AddEndpoint(config));
}

}  // namespace
}  // namespace sonavel::platform::sim::test
