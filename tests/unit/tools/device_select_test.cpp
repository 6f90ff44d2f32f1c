#include "sonavel-capture/device_select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonavel_capture {
namespace {

const std::vector<DeviceName> kDevices = {
    {"HDMI Audio", "alsa_output.pci-0000_01_00.1.hdmi-stereo"},
    {"Built-in Audio Analog Stereo", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
    {"USB Headset Analog Stereo", "alsa_output.usb-headset.analog-stereo"},
    {"Recorder", "recorder"},
    {"recorder", "null-sink-2"},
    {"HDMI Audio 2", "alsa_output.hdmi-2"},
};

TEST(DeviceSelectTest, FindsTheDeviceNamed) {
  const struct {
    const char* spec;
    int defaultIndex;
    int index;
  } cases[] = {
      {"", 1, 1},                                       // the system's default output, not index 0
      {"", -1, 0},                                      // no default known: the first device
      {"", 9, 0},                                       // a default outside the list is no default
      {"2", 1, 2},                                      // an index
      {"00", 1, 0},                                     // an index, whatever its spelling
      {"alsa_output.usb-headset.analog-stereo", 1, 2},  // an exact id
      {"recorder", 1, 3},                               // an id before a name
      {"hdmi audio", 1, 0},   // a whole name, case ignored, before the names containing it
      {"headset", 1, 2},      // a part of a name, case ignored
      {"usb-headset", 1, 2},  // a part of an id
      {"built-in audio analog stereo", 1, 1},
      {"null-sink", 1, 4},
  };
  for (const auto& c : cases) {
    int index = -1;
    std::string error;
    ASSERT_TRUE(ResolveDevice(c.spec, kDevices, c.defaultIndex, &index, &error))
        << c.spec << ": " << error;
    EXPECT_EQ(index, c.index) << c.spec;
  }
}

TEST(DeviceSelectTest, SaysWhyNoDeviceIsChosen) {
  const struct {
    const char* spec;
    const char* error;
  } cases[] = {
      {"6", "there is no device 6 (6 devices, see --list)"},
      {"99999", "there is no device 99999"},
      {"speaker", "no output device matches 'speaker' (see --list)"},
      {"Analog Stereo",
       "'Analog Stereo' matches 2 devices: 1 \"Built-in Audio Analog Stereo\", 2 \"USB Headset "
       "Analog Stereo\"; name one by index or id"},
      {"Recorder", "'Recorder' matches 2 devices: 3 \"Recorder\", 4 \"recorder\""},
      {"hdmi", "'hdmi' matches 2 devices: 0 \"HDMI Audio\", 5 \"HDMI Audio 2\""},
  };
  for (const auto& c : cases) {
    int index = -1;
    std::string error;
    EXPECT_FALSE(ResolveDevice(c.spec, kDevices, 1, &index, &error)) << c.spec;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  int index = -1;
  std::string error;
  EXPECT_FALSE(ResolveDevice("", {}, -1, &index, &error));
  EXPECT_EQ(error, "there is no output device");
}

}  // namespace
}  // namespace sonavel_capture
