// Enumeration on the real platform: the private server's sinks, their monitors and its
// microphone, by name, through the module's Core Audio device, its waveform device and the
// facade.
#include <set>

#include "sonavel/sonavel.h"
#include "windows/wine_smoke.h"

namespace sonavel::test::wine {
namespace {

TEST(WineEnumeration, CoreAudioListsTheSinksTheirMonitorsAndTheMicrophone) {
  ModuleRef module(kWindowsCoreAudio);
  ASSERT_NE(module.get(), nullptr);
  ASSERT_EQ(module->Init(), 0);
  AudioLayer layer = kPlatformDefaultAudio;
  ASSERT_EQ(module->GetAudioLayer(layer), 0);
  EXPECT_EQ(layer, kWindowsCoreAudio) << "wine offers Core Audio: no fallback to the waveform API";

  const std::vector<DeviceEntry> outputs = Devices(module.get(), true);
  const std::vector<DeviceEntry> inputs = Devices(module.get(), false);
  for (const std::string& name : {std::string(kSinkA), std::string(kSinkB)}) {
    EXPECT_GE(DeviceIndex(module.get(), true, name), 0) << name << " missing:\n"
                                                        << Listing(outputs);
    EXPECT_GE(DeviceIndex(module.get(), false, MonitorOf(name)), 0)
        << MonitorOf(name) << " missing:\n"
        << Listing(inputs);
  }
  EXPECT_GE(DeviceIndex(module.get(), false, kMicrophone), 0) << Listing(inputs);

  // Every endpoint has its own id, which the module hands out with its name.
  std::set<std::string> ids;
  for (const std::vector<DeviceEntry>* list : {&outputs, &inputs}) {
    for (const DeviceEntry& device : *list) {
      EXPECT_FALSE(device.guid.empty()) << device.name;
      EXPECT_TRUE(ids.insert(device.guid).second) << "id used twice: " << device.guid;
    }
  }

  // Wine's default output is an endpoint of its own that follows the server's default sink
  // (core_audio_tone_test.cpp plays to it).
  int16_t defaultOutput = -1;
  ASSERT_EQ(module->DefaultPlayoutDeviceIndex(defaultOutput), 0);
  EXPECT_GE(defaultOutput, 0);
  EXPECT_LT(defaultOutput, static_cast<int16_t>(outputs.size()));
}

TEST(WineEnumeration, TheFacadeListsTheSameOutputDevices) {
  ModuleRef module(kWindowsCoreAudio);
  ASSERT_NE(module.get(), nullptr);
  ASSERT_EQ(module->Init(), 0);
  const std::vector<DeviceEntry> outputs = Devices(module.get(), true);

  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  int count = -1;
  ASSERT_EQ(capture.GetLoopbackDeviceNum(count), kCaptureOk);
  ASSERT_EQ(count, static_cast<int>(outputs.size())) << Listing(outputs);
  for (int i = 0; i < count; ++i) {
    char name[128] = {};
    char guid[128] = {};
    EXPECT_EQ(capture.LoopbackDeviceName(i, name, guid), kCaptureOk);
    EXPECT_EQ(name, outputs[i].name);
    EXPECT_EQ(guid, outputs[i].guid);
  }
  int defaultIndex = -1;
  int16_t moduleDefault = -1;
  EXPECT_EQ(capture.GetDefaultLoopbackDevice(defaultIndex), kCaptureOk);
  EXPECT_EQ(module->DefaultPlayoutDeviceIndex(moduleDefault), 0);
  EXPECT_EQ(defaultIndex, moduleDefault);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

// The waveform API names its devices after the same endpoints (its names are at most 31
// characters long, which these are not).
TEST(WineEnumeration, TheWaveformDeviceListsTheSameEndpoints) {
  ModuleRef module(kWindowsWaveAudio);
  ASSERT_NE(module.get(), nullptr);
  ASSERT_EQ(module->Init(), 0);
  AudioLayer layer = kPlatformDefaultAudio;
  ASSERT_EQ(module->GetAudioLayer(layer), 0);
  EXPECT_EQ(layer, kWindowsWaveAudio);
  const std::vector<DeviceEntry> outputs = Devices(module.get(), true);
  const std::vector<DeviceEntry> inputs = Devices(module.get(), false);
  for (const std::string& name : {std::string(kSinkA), std::string(kSinkB)}) {
    EXPECT_GE(DeviceIndex(module.get(), true, name), 0) << name << " missing:\n"
                                                        << Listing(outputs);
    EXPECT_GE(DeviceIndex(module.get(), false, MonitorOf(name)), 0)
        << MonitorOf(name) << " missing:\n"
        << Listing(inputs);
  }
}

}  // namespace
}  // namespace sonavel::test::wine
