// The output devices as a host lists and selects them.
#include <string>

#include "e2e/sim/sim_fixture.h"

namespace sonavel {
namespace e2e {
namespace {

using EnumerationTest = SimEndToEndTest;

TEST_F(EnumerationTest, ListsTheActiveRenderEndpointsInEnumerationOrder) {
  sim::EndpointConfig disabled;
  disabled.id = "{0.0.0.00000000}.{disabled-render}";
  disabled.friendlyName = "Disabled Speakers";
  disabled.state = DEVICE_STATE_DISABLED;
  sim::EndpointConfig hdmi;
  hdmi.id = "{0.0.0.00000000}.{hdmi-render}";
  hdmi.friendlyName = "HDMI Output (Sonavel Virtual Audio)";
  ASSERT_TRUE(sim::Engine().AddEndpoint(disabled));
  ASSERT_TRUE(sim::Engine().AddEndpoint(hdmi));

  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  int count = 0;
  ASSERT_EQ(capture.GetLoopbackDeviceNum(count), kCaptureOk);
  ASSERT_EQ(count, 3);  // the microphone and the disabled endpoint are not listed
  const struct {
    const char* name;
    const char* id;
  } expected[] = {
      {sim::kSpeakersName, sim::kSpeakersId},
      {sim::kHeadphonesName, sim::kHeadphonesId},
      {"HDMI Output (Sonavel Virtual Audio)", "{0.0.0.00000000}.{hdmi-render}"},
  };
  for (int index = 0; index < count; ++index) {
    char name[128];
    char id[128];
    ASSERT_EQ(capture.LoopbackDeviceName(index, name, id), kCaptureOk);
    EXPECT_STREQ(name, expected[index].name) << index;
    EXPECT_STREQ(id, expected[index].id) << index;
  }

  char name[128] = "untouched";
  char id[128] = "untouched";
  for (const int index : {count, 65536, -2}) {  // 65536 would wrap onto device 0 in 16 bits
    EXPECT_EQ(capture.LoopbackDeviceName(index, name, id), kCaptureOk);
    EXPECT_STREQ(name, "untouched") << index;
    EXPECT_STREQ(id, "untouched") << index;
  }
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(EnumerationTest, TellsWhichDeviceIsTheSystemsDefaultOutput) {
  sim::EndpointConfig hdmi;
  hdmi.id = "{0.0.0.00000000}.{hdmi-render}";
  hdmi.friendlyName = "HDMI Output (Sonavel Virtual Audio)";
  ASSERT_TRUE(sim::Engine().AddEndpoint(hdmi));
  SonavelInterface capture;
  int index = 7;
  EXPECT_EQ(capture.GetDefaultLoopbackDevice(index), kCaptureNotInitialized);
  EXPECT_EQ(index, -1);
  ASSERT_EQ(capture.Init(), kCaptureOk);
  ASSERT_EQ(capture.GetDefaultLoopbackDevice(index), kCaptureOk);
  EXPECT_EQ(index, 0);  // the speakers; the headphones are the communications default only
  // A default changed while the object lives is seen; the index names it in the list.
  ASSERT_TRUE(sim::Engine().SetDefault(platform::eRender, platform::eConsole, hdmi.id));
  ASSERT_EQ(capture.GetDefaultLoopbackDevice(index), kCaptureOk);
  ASSERT_EQ(index, 2);
  char name[128];
  char id[128];
  ASSERT_EQ(capture.LoopbackDeviceName(index, name, id), kCaptureOk);
  EXPECT_STREQ(id, hdmi.id.c_str());
  // No output device at all: no default.
  for (const char* endpoint : {sim::kSpeakersId, sim::kHeadphonesId, hdmi.id.c_str()}) {
    ASSERT_TRUE(sim::Engine().RemoveEndpoint(endpoint));
  }
  ASSERT_EQ(capture.GetDefaultLoopbackDevice(index), kCaptureOk);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(EnumerationTest, SelectingADeviceOutOfRangeFails) {
  for (const int index : {2, 100, -1, 65536, 65537}) {  // wider indexes must not wrap
    SonavelInterface capture;
    ASSERT_EQ(capture.Init(), kCaptureOk);
    EXPECT_EQ(capture.SetLoopbackDevice(index), kCaptureSetDeviceFailed) << index;
    // Once per Init, also after a failure.
    EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureDeviceAlreadySet);
    EXPECT_EQ(capture.StartLoopback(), kCaptureStartStopFailed);
  }
}

TEST_F(EnumerationTest, WithoutOutputDevicesNothingCanBeSelected) {
  sim::Engine().RemoveAllEndpoints();
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  int count = -1;
  EXPECT_EQ(capture.GetLoopbackDeviceNum(count), kCaptureOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureSetDeviceFailed);
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
