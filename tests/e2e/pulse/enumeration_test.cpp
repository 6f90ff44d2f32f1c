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

// A 5.1 sink at 192 kHz beside the stereo ones: the library still opens, the odd sink is listed
// and captured, converted by the server to the host's format.
TEST_F(EnumerationTest, ASurroundSinkDoesNotTakeTheOthersDownAndIsCaptured) {
  std::string module = Shell(
      "pactl load-module module-null-sink sink_name=sonavel_sink_surround rate=192000 channels=6 "
      "sink_properties=device.description=Surround");
  while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) {
    module.pop_back();
  }
  ASSERT_FALSE(module.empty());
  BlockCollector collector;
  SonavelInterface capture;
  EXPECT_EQ(StartCapture(capture, "sonavel_sink_surround", 48000, 2, &collector), kCaptureOk);
  EXPECT_TRUE(collector.WaitForBlocks(5, 5000));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  Shell("pactl unload-module " + module);
}

}  // namespace
}  // namespace sonavel::test::pulse
