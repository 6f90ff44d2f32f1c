// The output devices a host sees are the server's sinks, in its order.
#include "e2e/pulse/pulse_e2e_fixture.h"

namespace sonavel::test::pulse {
namespace {

using EnumerationTest = PulseEndToEndTest;

TEST_F(EnumerationTest, OutputDevicesAreTheServersSinks) {
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  const std::vector<std::string> sinks = PactlNames("sinks");
  int count = 0;
  ASSERT_EQ(capture.GetLoopbackDeviceNum(count), kCaptureOk);
  ASSERT_EQ(count, static_cast<int>(sinks.size()));
  const std::vector<std::string> descriptions = {"Sonavel Speakers A", "Sonavel Speakers B"};
  for (int i = 0; i < count; ++i) {
    char name[128];
    char guid[128];
    ASSERT_EQ(capture.LoopbackDeviceName(i, name, guid), kCaptureOk);
    EXPECT_EQ(std::string(guid), sinks[i]) << "device " << i;
    if (i < static_cast<int>(descriptions.size())) {
      EXPECT_EQ(std::string(name), descriptions[i]);
    }
  }
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

}  // namespace
}  // namespace sonavel::test::pulse
