// Endpoint lists, names and ids, selection by index and by role, and the endpoint dump.
#include <cstring>

#include "unit/audio_device/win/core_audio/core_audio_test_support.h"

namespace sonavel {
namespace test {
namespace {

using CoreAudioEnumerationTest = CoreAudioTest;

// Replaces the simulated endpoints with three for rendering and one for capture. The third name
// ends in a two-byte UTF-8 character, so the tests also cover conversion of text outside ASCII.
void UseThreeRenderEndpoints() {
  UseEndpoints({RenderEndpoint("id-a", "First"), RenderEndpoint("id-b", "Second"),
                RenderEndpoint("id-c", "Third \xC3\xA9"), CaptureEndpoint("mic", "Mic")});
}

TEST_F(CoreAudioEnumerationTest, NamesAndIdsFollowTheEnumerationOrder) {
  UseThreeRenderEndpoints();
  AudioDeviceWindowsCore& device = Device();
  EXPECT_EQ(device.PlayoutDeviceCount(), 3);
  EXPECT_EQ(device.RecordingDeviceCount(), 1);
  // Loopback records what a render endpoint plays, so its count matches the playout list, not the
  // capture list.
  EXPECT_EQ(device.LoopbackDeviceCount(), 3);

  const char* const names[] = {"First", "Second", "Third \xC3\xA9"};
  const char* const ids[] = {"id-a", "id-b", "id-c"};
  for (uint16_t i = 0; i < 3; ++i) {
    char name[kAdmMaxDeviceNameSize];
    char id[kAdmMaxGuidSize];
    ASSERT_EQ(device.PlayoutDeviceName(i, name, id), 0);
    EXPECT_STREQ(name, names[i]);
    EXPECT_STREQ(id, ids[i]);
  }
  char name[kAdmMaxDeviceNameSize];
  // The id buffer is optional: a null pointer there still gives success and the name.
  EXPECT_EQ(device.RecordingDeviceName(0, name, nullptr), 0);
  EXPECT_STREQ(name, "Mic");
}

TEST_F(CoreAudioEnumerationTest, IndexPastTheListLeavesTheBuffersUntouched) {
  UseThreeRenderEndpoints();
  char name[kAdmMaxDeviceNameSize];
  char id[kAdmMaxGuidSize];
  // Known filler makes any write visible. The list has indexes 0 to 2, so 3 is the first one past
  // its end, and both buffers must come back unchanged.
  memset(name, 'x', sizeof(name));
  memset(id, 'y', sizeof(id));
  EXPECT_EQ(Device().PlayoutDeviceName(3, name, id), -1);
  EXPECT_EQ(name[0], 'x');
  EXPECT_EQ(id[kAdmMaxGuidSize - 1], 'y');
  // Unlike the id, the name buffer is required, and a null one fails even for a valid index.
  EXPECT_EQ(Device().PlayoutDeviceName(0, nullptr, id), -1);
}

TEST_F(CoreAudioEnumerationTest, IndexMinusOneNamesTheDefaultCommunicationEndpoint) {
  TraceCapture trace;
  char name[kAdmMaxDeviceNameSize];
  char id[kAdmMaxGuidSize];
  // The cast turns -1 into 65535, which is taken as a request for the default communication
  // endpoint and not as an index out of range. In the simulated setup that is the headphones.
  ASSERT_EQ(Device().PlayoutDeviceName(static_cast<uint16_t>(-1), name, id), 0);
  EXPECT_STREQ(name, sim::kHeadphonesName);
  EXPECT_STREQ(id, sim::kHeadphonesId);
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo, "Default Communication endpoint device will be used"));
}

TEST_F(CoreAudioEnumerationTest, UnreadableNamesBecomeDeviceNotAvailable) {
  struct Case {
    const char* fault;
    const char* trace;
  };
  const Case cases[] = {
      {"IMMDevice::OpenPropertyStore", "IMMDevice::OpenPropertyStore failed, hr = 0x80004005"},
      {"IPropertyStore::GetValue", "IPropertyStore::GetValue failed, hr = 0x80004005"},
  };
  // The device is created before any fault is injected, because its initialisation reads endpoint
  // properties too and would log errors of its own.
  AudioDeviceWindowsCore& device = Device();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TraceCapture trace;
    sim::Engine().InjectFault(c.fault, E_FAIL, -1);
    char name[kAdmMaxDeviceNameSize];
    char id[kAdmMaxGuidSize];
    // An unreadable name is not a failure of the call: it returns 0 with a placeholder, and the
    // id, which does not come from the property store, is still right.
    EXPECT_EQ(device.PlayoutDeviceName(0, name, id), 0);
    // A fault injected with -1 stays active for repeated calls, so it is cleared here before the
    // next case sets its own.
    sim::Engine().ClearFaults();
    EXPECT_STREQ(name, "<Device not available>");
    EXPECT_STREQ(id, sim::kSpeakersId);
    EXPECT_TRUE(HasDeviceLine(trace, kError, c.trace));
  }

  // The endpoints change under a device that already exists, and the next query sees the new list,
  // so names are not served from one cached at creation.
  UseEndpoints({RenderEndpoint("nameless", "")});
  TraceCapture trace;
  char name[kAdmMaxDeviceNameSize];
  EXPECT_EQ(device.PlayoutDeviceName(0, name, nullptr), 0);
  EXPECT_STREQ(name, "<Device not available>");
  EXPECT_TRUE(
      HasDeviceLine(trace, kError, "IPropertyStore::GetValue returned no value, hr = 0x80004005"));
}

TEST_F(CoreAudioEnumerationTest, TooLongNameLeavesAnEmptyTerminatedBuffer) {
  // The terminator counts towards the buffer: 127 characters need 128 bytes and fit, while 128
  // characters need 129 and do not.
  const std::string fits(127, 'n');
  const std::string tooLong(128, 'n');
  UseEndpoints({RenderEndpoint("fits", fits), RenderEndpoint("long", tooLong)});
  TraceCapture trace;
  char name[kAdmMaxDeviceNameSize];
  char id[kAdmMaxGuidSize];
  ASSERT_EQ(Device().PlayoutDeviceName(0, name, id), 0);
  EXPECT_EQ(std::string(name), fits);

  memset(name, 'x', sizeof(name));
  EXPECT_EQ(Device().PlayoutDeviceName(1, name, id), 0);
  // Compares the whole buffer, not just the string, so no filler and no part of the long name may
  // remain. The call still succeeds and delivers the id; 122 is ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(std::string(name, sizeof(name)), std::string(sizeof(name), '\0'));
  EXPECT_STREQ(id, "long");
  EXPECT_TRUE(
      HasDeviceLine(trace, kError, "WideCharToMultiByte(CP_UTF8) failed with error code 122"));
}

TEST_F(CoreAudioEnumerationTest, SelectionByIndexAndByRole) {
  TraceCapture trace;
  AudioDeviceWindowsCore& device = Device();
  // The braces give the argument its exact type and so choose the index overload over the role
  // one. The simulated setup has two render endpoints and one capture endpoint, so 2 and 1 are the
  // first invalid indexes.
  EXPECT_EQ(device.SetPlayoutDevice(uint16_t{2}), -1);
  EXPECT_TRUE(HasDeviceLine(trace, kError, "device index is out of range [0,1]"));
  EXPECT_EQ(device.SetRecordingDevice(uint16_t{1}), -1);
  EXPECT_TRUE(HasDeviceLine(trace, kError, "device index is out of range [0,0]"));

  struct Case {
    WindowsDeviceType role;
    const char* name;
  };
  for (const Case& c : {Case{kDefaultDevice, sim::kSpeakersName},
                        Case{kDefaultCommunicationDevice, sim::kHeadphonesName}}) {
    // Clearing the trace ties the friendly name found next to this selection and not to an earlier
    // one or to the dump made at initialisation.
    trace.Clear();
    ASSERT_EQ(device.SetPlayoutDevice(c.role), 0);
    EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, std::string("friendly name: \"") + c.name + "\""));
  }
  trace.Clear();
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{1}), 0);
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo,
                            std::string("friendly name: \"") + sim::kHeadphonesName + "\""));
  ASSERT_EQ(device.SetRecordingDevice(kDefaultDevice), 0);
  EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo,
                            std::string("friendly name: \"") + sim::kMicrophoneName + "\""));
}

TEST_F(CoreAudioEnumerationTest, SelectionIsRefusedWhileTheDirectionIsInitialised) {
  AudioDeviceWindowsCore& device = Device();
  ASSERT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitRecording(), 0);
  // Both overloads are refused, even for the endpoint already in use.
  EXPECT_EQ(device.SetRecordingDevice(uint16_t{0}), -1);
  EXPECT_EQ(device.SetRecordingDevice(kDefaultDevice), -1);
  // The lock applies per direction: initialised recording does not stop a playout device from
  // being chosen.
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitPlayout(), 0);
  EXPECT_EQ(device.SetPlayoutDevice(uint16_t{1}), -1);
  EXPECT_EQ(device.StopRecording(), 0);
  EXPECT_EQ(device.StopPlayout(), 0);
  // Stopping lifts the initialised state, after which selection works again.
  EXPECT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
}

TEST_F(CoreAudioEnumerationTest, EmptyListFailsAtTheLookup) {
  UseEndpoints({CaptureEndpoint("mic", "Mic")});
  TraceCapture trace;
  EXPECT_EQ(Device().PlayoutDeviceCount(), 0);
  // With nothing to render to, even index 0 fails, and the trace shows a failed Core Audio call.
  EXPECT_EQ(Device().SetPlayoutDevice(uint16_t{0}), -1);
  EXPECT_TRUE(trace.Contains("Core Audio method failed"));
  char name[kAdmMaxDeviceNameSize];
  EXPECT_EQ(Device().PlayoutDeviceName(0, name, nullptr), -1);
}

TEST_F(CoreAudioEnumerationTest, InitDumpsEveryEndpointWithItsStateAndVolumeInformation) {
  sim::EndpointConfig active = RenderEndpoint("id-active", "Active");
  active.volume.channels = 2;
  sim::EndpointConfig disabled = RenderEndpoint("id-disabled", "Disabled");
  // A disabled endpoint is still listed, since the dump counts endpoints in every state, but it
  // gives no volume details.
  disabled.state = DEVICE_STATE_DISABLED;
  UseEndpoints({active, disabled});

  TraceCapture trace;
  // Creating the device runs the initialisation that writes the dump, so the capture has to be in
  // place first.
  Device();
  // The expected values follow from the configuration. The mask 0x3 is volume (0x1) plus mute
  // (0x2), and the range from -65.25 to 0 dB in steps of 0.75 dB gives 65.25 / 0.75 = 87
  // intervals.
  const char* const lines[] = {
      "#rendering endpoint devices (counting all): 2",
      "Endpoint 0:",
      "ID string    : id-active",
      "friendly name: \"Active\"",
      "state (0x1)  : *ACTIVE*",
      "hwmask (0x3) : HARDWARE_SUPPORT_VOLUME",
      "hwmask (0x3) : HARDWARE_SUPPORT_MUTE",
      "#channels    : 2",
      "volume range : -65.25 (min), 0.00 (max), 0.75 (inc) [dB]",
      "#intervals   : 87",
      "Endpoint 1:",
      "ID string    : id-disabled",
      "state (0x2)  : DISABLED",
      "#capturing endpoint devices (counting all): 0",
  };
  for (const char* line : lines) {
    EXPECT_TRUE(HasDeviceLine(trace, kDebugInfo, line)) << line;
  }
  EXPECT_TRUE(trace.Contains("volume steps : "));
  // Only the active endpoint reports a volume range.
  EXPECT_EQ(trace.Count("volume range : "), 1);
}

TEST_F(CoreAudioEnumerationTest, DumpSkipsTheRestOfAnEndpointThatFails) {
  TraceCapture trace;
  // The fault stays active for the whole dump, so it hits every endpoint and not just the first.
  sim::Engine().InjectFault("IMMDevice::Activate(IAudioEndpointVolume)", E_FAIL, -1);
  Device();
  sim::Engine().ClearFaults();
  // Two render endpoints and one capture endpoint give one error line each, which shows that a
  // failure ends that endpoint's entry while the dump goes on to the next. The channel count is
  // read through the interface that failed to activate, so it does not appear.
  EXPECT_EQ(CountLines(trace, kDebugInfo, kAudioDevice0, "Error when logging device information"),
            3);
  EXPECT_FALSE(trace.Contains("#channels    : "));
}

}  // namespace
}  // namespace test
}  // namespace sonavel
