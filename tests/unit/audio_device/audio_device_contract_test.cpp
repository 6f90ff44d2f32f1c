/*
 * Checks the answers an audio device gives when it supports little or nothing, and the operating
 * system line that the Windows utility traces from Init. The first tests drive AudioDeviceDummy,
 * through its own versions or the base class ones, and compare return codes, out-parameters and
 * trace lines. The others run AudioDeviceUtilityWindows over a version record, faked or read from
 * the platform layer, and search a TraceCapture for the text. The faked version is shared state,
 * so a test that sets it must also reset it.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <ostream>
#include <string>

#include "audio_device/audio_device_dummy.h"
#include "audio_device/audio_device_utility_dummy.h"
#include "audio_device/audio_device_utility_windows.h"
#include "platform/kernel/kernel.h"
#include "support/trace_capture.h"
#include "support/trace_lines.h"

namespace sonavel {
namespace test {
namespace {

// The base class's loopback defaults, reached past the dummy's own answers.
TEST(DeviceContract, LoopbackDefaultsSucceedWithoutCapturing) {
  AudioDeviceDummy device(0);
  AudioDeviceGeneric& base = device;
  // Qualifying the name switches off virtual dispatch, so the base body runs on a dummy object. A
  // plain base.SetLoopbackDevice() would reach the dummy, which a later test expects to answer -1.
  EXPECT_EQ(base.AudioDeviceGeneric::SetLoopbackDevice(3), 0);
  bool available = true;
  EXPECT_EQ(base.AudioDeviceGeneric::LoopbackIsAvailable(available), 0);
  EXPECT_TRUE(available);  // untouched
  available = false;
  EXPECT_EQ(base.AudioDeviceGeneric::LoopbackIsAvailable(available), 0);
  EXPECT_FALSE(available);
  EXPECT_EQ(base.AudioDeviceGeneric::InitLoopback(), 0);
  EXPECT_TRUE(base.AudioDeviceGeneric::LoopbackIsInitialized());
  EXPECT_EQ(base.AudioDeviceGeneric::StartLoopback(), 0);
  EXPECT_TRUE(base.AudioDeviceGeneric::LoopbackIsStarted());
  EXPECT_EQ(base.AudioDeviceGeneric::StopLoopback(), 0);
  EXPECT_EQ(base.AudioDeviceGeneric::LoopbackDeviceCount(), 0);
  EXPECT_EQ(base.AudioDeviceGeneric::SetLoopbackSampleRate(44100), 0);
  // The getters report success but write nothing: the marker 1234 survives, and the 44100 set just
  // before does not come back. A caller must initialise the variable itself.
  uint32_t rate = 1234;
  EXPECT_EQ(base.AudioDeviceGeneric::LoopbackSampleRate(rate), 0);
  EXPECT_EQ(rate, 1234u);
  EXPECT_EQ(base.AudioDeviceGeneric::SetLoopbackChannels(2), 0);
  uint8_t channels = 7;
  EXPECT_EQ(base.AudioDeviceGeneric::LoopbackChannels(channels), 0);
  EXPECT_EQ(channels, 7);
  EXPECT_EQ(base.AudioDeviceGeneric::InitForLoopback(), 0);
}

TEST(DeviceContract, UnsupportedOperationsTraceAndRefuse) {
  AudioDeviceDummy device(0);  // keeps the base versions of these
  TraceCapture trace;
  EXPECT_EQ(device.SetRecordingSampleRate(48000), -1);
  EXPECT_EQ(device.SetPlayoutSampleRate(48000), -1);
  EXPECT_EQ(device.SetLoudspeakerStatus(true), -1);
  bool enabled = true;
  EXPECT_EQ(device.GetLoudspeakerStatus(enabled), -1);
  EXPECT_EQ(device.ResetAudioDevice(), -1);
  EXPECT_EQ(device.SoundDeviceControl(), -1);
  EXPECT_EQ(device.EnableBuiltInAEC(true), -1);
  EXPECT_FALSE(device.BuiltInAECIsEnabled());
  // Unlike their setters, the sample rate getters return 0. The marker 5 shows that they leave the
  // argument alone.
  uint32_t rate = 5;
  EXPECT_EQ(device.RecordingSampleRate(rate), 0);
  EXPECT_EQ(device.PlayoutSampleRate(rate), 0);
  EXPECT_EQ(rate, 5u);

  // Each refusal leaves exactly one error line, filed under kAudioDeviceNoId even though the
  // device was built with id 0.
  for (const char* message : {"Set recording sample rate not supported on this platform",
                              "Set playout sample rate not supported on this platform",
                              "Set loudspeaker status not supported on this platform",
                              "Get loudspeaker status not supported on this platform",
                              "Reset audio device not supported on this platform",
                              "Sound device control not supported on this platform"}) {
    EXPECT_EQ(CountLines(trace, kError, kAudioDeviceNoId, message), 1) << message;
  }
  // Two lines, because EnableBuiltInAEC() and BuiltInAECIsEnabled() share this text and each was
  // called once.
  EXPECT_EQ(
      CountLines(trace, kError, kAudioDeviceNoId, "Windows AEC not supported on this platform"), 2);
}

TEST(DeviceContract, DummyInitialisesAndRefusesEveryStream) {
  AudioDeviceDummy device(0);
  AudioLayer layer = kDummyAudio;
  EXPECT_EQ(device.GetAudioLayer(layer), -1);
  EXPECT_EQ(device.Init(), 0);
  EXPECT_TRUE(device.IsInitialized());
  EXPECT_EQ(device.PlayoutDeviceCount(), -1);
  char name[kAdmMaxDeviceNameSize];
  EXPECT_EQ(device.PlayoutDeviceName(0, name, nullptr), -1);
  // The dummy's loopback answers are mixed: selecting, initialising, starting and stopping fail,
  // yet both state queries say true and the last two calls return 0. LoopbackIsStarted() alone
  // therefore does not prove that a stream runs.
  EXPECT_EQ(device.SetLoopbackDevice(0), -1);
  EXPECT_EQ(device.InitLoopback(), -1);
  EXPECT_EQ(device.StartLoopback(), -1);
  EXPECT_EQ(device.StopLoopback(), -1);
  EXPECT_TRUE(device.LoopbackIsInitialized());
  EXPECT_TRUE(device.LoopbackIsStarted());
  EXPECT_EQ(device.LoopbackDeviceCount(), 0);
  EXPECT_EQ(device.SetLoopbackSampleRate(48000), 0);
  EXPECT_EQ(device.InitForLoopback(), 0);
  EXPECT_EQ(device.InitPlayout(), -1);
  EXPECT_FALSE(device.PlayoutIsInitialized());
  EXPECT_EQ(device.InitRecording(), -1);
  EXPECT_EQ(device.StartRecording(), -1);
  EXPECT_FALSE(device.IsRecording());
  uint32_t volume = 0;
  EXPECT_EQ(device.SpeakerVolume(volume), -1);
  EXPECT_EQ(device.SetPlayoutBuffer(kFixedBufferSize, 20), -1);
  // The refusals above are reported through return values only and raise neither of these flags.
  EXPECT_FALSE(device.PlayoutWarning());
  EXPECT_FALSE(device.RecordingError());
  EXPECT_EQ(device.Terminate(), 0);

  AudioDeviceUtilityDummy utility(0);
  EXPECT_EQ(utility.Init(), 0);
}

// The stand-in platform reports the versions of the table; the system reports its own.
#ifndef _WIN32
struct OsCase {
  // Also becomes the suffix of the test name, so it must be unique and hold only letters, digits
  // or underscores.
  const char* name;
  uint32_t major;
  uint32_t minor;
  // Separates systems that share a version number: 6.1 is Windows 7 with 1 and Windows Server 2008
  // R2 with 3.
  uint8_t productType;
  // Bit mask that selects the edition. On a 5.0 server 0x2 gives Advanced Server, while 0x82,
  // which is 0x80 plus 0x2, gives Datacenter, so 0x80 has to be tested first.
  uint16_t suiteMask;
  const wchar_t* servicePack;
  uint32_t build;
  const char* expected;  // null: no line
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of OsCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const OsCase& c, std::ostream* os) {
  *os << c.name;
}

// Restores the default version after every case, also when an assertion failed, so that a faked
// system cannot leak into the next test.
class OsDescription : public ::testing::TestWithParam<OsCase> {
 protected:
  void TearDown() override { platform::testing::ResetVersionInfo(); }
};

TEST_P(OsDescription, IsTracedOnceAtInit) {
  const OsCase& c = GetParam();
  platform::OSVERSIONINFOEXW info{};
  info.dwMajorVersion = c.major;
  info.dwMinorVersion = c.minor;
  info.dwBuildNumber = c.build;
  info.dwPlatformId = VER_PLATFORM_WIN32_NT;
  // wcsncpy fills the unused part of the 127 characters with nulls. The longest text in the table
  // has 14 characters, so the copy ends up terminated.
  wcsncpy(info.szCSDVersion, c.servicePack, 127);
  info.wSuiteMask = c.suiteMask;
  info.wProductType = c.productType;
  platform::testing::SetVersionInfo(info);

  TraceCapture trace;
  const int libraries = platform::testing::LiveLibraryHandles();
  {
    // The inner scope destroys the utility before the checks, because the "destroyed" line and the
    // library handle count depend on its destructor having run.
    AudioDeviceUtilityWindows utility(0);
    EXPECT_EQ(utility.Init(), 0);
  }
  if (c.expected == nullptr) {
    EXPECT_EQ(trace.Count("OS info"), 0);
  } else {
    EXPECT_EQ(CountLines(trace, kStateInfo, kAudioDevice0, c.expected), 1)
        << trace.Lines().size() << " lines";
  }
  EXPECT_TRUE(HasLine(trace, kMemory, kAudioDevice0,
                      "sonavel::AudioDeviceUtilityWindows::AudioDeviceUtilityWindows created"));
  EXPECT_TRUE(HasLine(trace, kMemory, kAudioDevice0,
                      "sonavel::AudioDeviceUtilityWindows::~AudioDeviceUtilityWindows destroyed"));
  EXPECT_EQ(platform::testing::LiveLibraryHandles(), libraries);
}

#endif  // !_WIN32

// This machine's native architecture decides the bitness for NT 6 and later.
#if defined(__x86_64__)
#define BITS ", 64-bit"
#elif defined(__i386__)
#define BITS ", 32-bit"
#else
// Still a string literal, so that it can be pasted onto the literals in the table and appended
// with + further down.
#define BITS ""
#endif

#ifndef _WIN32
// Spacing is part of the expected text. A service pack adds one space and its name, then " (build"
// follows; the 6.x names end in a space of their own, hence the double space after "Windows 7".
// Version 10.0 matches no product name and leaves just "Microsoft ".
INSTANTIATE_TEST_SUITE_P(
    Versions, OsDescription,
    ::testing::Values(
        OsCase{"Windows7Sp1", 6, 1, 1, 0x100, L"Service Pack 1", 7601,
               "  OS info: Microsoft Windows 7  Service Pack 1 (build 7601)" BITS},
        OsCase{"Server2008R2", 6, 1, 3, 0, L"", 7600,
               "  OS info: Microsoft Windows Server 2008 R2  (build 7600)" BITS},
        OsCase{"VistaSp2", 6, 0, 1, 0, L"Service Pack 2", 6002,
               "  OS info: Microsoft Windows Vista  Service Pack 2 (build 6002)" BITS},
        OsCase{"XpHomeSp3", 5, 1, 1, 0x200, L"Service Pack 3", 2600,
               "  OS info: Microsoft Windows XP Home Edition Service Pack 3 (build 2600)"},
        OsCase{"XpProfessional", 5, 1, 1, 0, L"", 2600,
               "  OS info: Microsoft Windows XP Professional (build 2600)"},
        OsCase{"Server2000Advanced", 5, 0, 3, 0x2, L"", 2195,
               "  OS info: Microsoft Windows 2000 Advanced Server (build 2195)"},
        OsCase{"Server2000Datacenter", 5, 0, 3, 0x82, L"", 2195,
               "  OS info: Microsoft Windows 2000 Datacenter Server (build 2195)"},
        OsCase{"Server2003", 5, 2, 3, 0, L"", 3790,
               "  OS info: Microsoft Windows Server 2003 (build 3790)"},
        OsCase{"Windows10", 10, 0, 1, 0, L"", 19045, "  OS info: Microsoft  (build 19045)" BITS},
        OsCase{"Nt4", 4, 0, 1, 0, L"Service Pack 6", 1381, nullptr}),
    [](const ::testing::TestParamInfo<OsCase>& param) { return std::string(param.param.name); });

#endif  // !_WIN32

TEST(OsDescriptionDefault, TheLayersOwnVersionIsDescribedByTheSameRules) {
#ifndef _WIN32
  platform::testing::ResetVersionInfo();
#endif
  platform::OSVERSIONINFOEXW info{};
  // The Windows function of this name reads the size to tell the extended structure from the basic
  // one, so it must be filled in before the call.
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(platform::GetVersionEx(reinterpret_cast<platform::OSVERSIONINFOW*>(&info)));
  TraceCapture trace;
  AudioDeviceUtilityWindows utility(0);
  EXPECT_EQ(utility.Init(), 0);
  const std::string expected =
      "  OS info: Microsoft  (build " + std::to_string(info.dwBuildNumber) + ")" + BITS;
  // The exact text is predictable only for a major version of 7 or more without a service pack, as
  // in the Windows10 row. Otherwise it is enough that one description line appears.
  if (info.dwMajorVersion >= 7 && info.szCSDVersion[0] == L'\0') {
    EXPECT_TRUE(HasLine(trace, kStateInfo, kAudioDevice0, expected));
  } else {
    EXPECT_EQ(trace.Count("  OS info: Microsoft "), 1);
  }
}

#ifndef _WIN32
TEST(OsDescriptionOtherFamilies, NonNtSystemsAreNotDescribed) {
  platform::OSVERSIONINFOEXW info{};
  info.dwMajorVersion = 6;
  info.dwMinorVersion = 1;
  // Version 6.1 is described when the platform is NT, so this id alone must suppress the line.
  info.dwPlatformId = 1;
  platform::testing::SetVersionInfo(info);
  TraceCapture trace;
  AudioDeviceUtilityWindows utility(0);
  EXPECT_EQ(utility.Init(), 0);
  // A plain TEST has no fixture to do this. The checks above are EXPECTs, which do not return on
  // failure, so the reset is still reached.
  platform::testing::ResetVersionInfo();
  EXPECT_EQ(trace.Count("OS info"), 0);
}
#endif  // !_WIN32

}  // namespace
}  // namespace test
}  // namespace sonavel
