// The device object: construction, the support check, Init/Terminate, the platform-error trace
// and the small queries.
#include "unit/audio_device/win/core_audio/core_audio_test_support.h"

namespace sonavel {
namespace test {
namespace {

using CoreAudioObjectTest = CoreAudioTest;

// Covers both ends of the object's life: the constructor loads the Avrt library and looks up its
// functions, and the destructor unloads it. Each step is recognised by its trace line.
TEST_F(CoreAudioObjectTest, ConstructionLoadsTheSchedulerAndCreatesTheEchoCanceller) {
  TraceCapture trace;
#ifndef _WIN32  // the stand-in counts the libraries loaded; the system keeps no such count
  // Read before the first call of Device(), which is what constructs the object and loads the
  // library.
  const int libraries = platform::testing::LiveLibraryHandles();
  Device();
  EXPECT_EQ(platform::testing::LiveLibraryHandles(), libraries + 1);
#else
  Device();
#endif
  EXPECT_TRUE(HasDeviceLine(trace, kMemory,
                            "sonavel::AudioDeviceWindowsCore::AudioDeviceWindowsCore created"));
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo,
                    "AudioDeviceWindowsCore::AudioDeviceWindowsCore() The Avrt DLL module is now "
                    "loaded"));
  EXPECT_TRUE(
      HasDeviceLine(trace, kDebugInfo,
                    "AudioDeviceWindowsCore::AudioDeviceWindowsCore() AvSetMmThreadPriority() is "
                    "OK"));
#ifndef _WIN32  // wine has no voice-capture DMO (its class is not registered)
  // 0x80040154 is REGDB_E_CLASSNOTREG. Its absence shows that creating the echo canceller did not
  // fail for want of a registered class.
  EXPECT_FALSE(HasDeviceLine(trace, kError, "Core Audio method failed (hr=0x80040154)"));
#endif

  // Destroyed here and not by the fixture, so that the trace capture is still alive to see the
  // destructor's lines.
  DestroyDevice();
  EXPECT_TRUE(HasDeviceLine(trace, kMemory,
                            "sonavel::AudioDeviceWindowsCore::~AudioDeviceWindowsCore destroyed"));
  EXPECT_TRUE(
      HasDeviceLine(trace, kWarning,
                    "AudioDeviceWindowsCore::~AudioDeviceWindowsCore() the Avrt DLL module is now "
                    "unloaded"));
}

// The stand-in platform can hide a function and count the MMCSS registrations; the system can
// do neither.
#ifndef _WIN32
TEST_F(CoreAudioObjectTest, WithoutTheSchedulerFunctionsThreadsRunUnregistered) {
  // The function must be hidden before Device() runs, because the constructor looks it up.
  platform::testing::HideFunction("AvSetMmThreadPriority", true);
  TraceCapture trace;
  Device();
  // The hidden function is AvSetMmThreadPriority, yet the success line of a different function
  // must be missing too: one failed lookup keeps the later one from being reported as usable.
  EXPECT_FALSE(HasDeviceLine(trace, kDebugInfo,
                             "AudioDeviceWindowsCore::AudioDeviceWindowsCore() "
                             "AvRevertMmThreadCharacteristics() is OK"));
  ASSERT_EQ(Device().SetLoopbackDevice(0), 0);
  ASSERT_EQ(Device().InitLoopback(), 0);
  ASSERT_EQ(Device().StartLoopback(), 0);
  // Checked while the capture thread runs. The missing functions cost the thread its scheduler
  // registration, not its ability to start.
  EXPECT_EQ(platform::testing::LiveMmcssRegistrations(), 0);
  EXPECT_EQ(Device().StopLoopback(), 0);
  // Restored so that the hiding does not outlast this test.
  platform::testing::HideFunction("AvSetMmThreadPriority", false);
}
#endif  // !_WIN32

TEST_F(CoreAudioObjectTest, InitDumpsTheEndpointsOnceAndTerminateReleasesEverything) {
  TraceCapture trace;
  AudioDeviceWindowsCore& device = Device();
  // Device() hands out an object that is already initialised, so the Init below is a repeat.
  EXPECT_TRUE(device.IsInitialized());
  EXPECT_EQ(device.Init(), 0);
  // Still one dump after two initialisations: a repeated Init returns success without listing the
  // endpoints again.
  EXPECT_EQ(
      CountLines(trace, kDebugInfo, kAudioDevice0, "#rendering endpoint devices (counting all): 2"),
      1);
  EXPECT_EQ(
      CountLines(trace, kDebugInfo, kAudioDevice0, "#capturing endpoint devices (counting all): 1"),
      1);

  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitSpeaker(), 0);
  ASSERT_EQ(device.SetRecordingDevice(uint16_t{0}), 0);
  ASSERT_EQ(device.InitMicrophone(), 0);
  // Counted with speaker and microphone both open, to give Terminate something to release.
  const int objectsBefore = platform::testing::LiveCoreAudioObjects();
  EXPECT_EQ(device.Terminate(), 0);
  EXPECT_FALSE(device.IsInitialized());
  EXPECT_FALSE(device.SpeakerIsInitialized());
  EXPECT_FALSE(device.MicrophoneIsInitialized());
  // Only the enumerator is left.
  EXPECT_LT(platform::testing::LiveCoreAudioObjects(), objectsBefore);
  // A second Terminate finds nothing to do and still reports success.
  EXPECT_EQ(device.Terminate(), 0);
  // Init can follow again.
  EXPECT_EQ(device.Init(), 0);
  // The same trace now holds two dumps, because Init after Terminate is a real initialisation
  // again.
  EXPECT_EQ(
      CountLines(trace, kDebugInfo, kAudioDevice0, "#rendering endpoint devices (counting all): 2"),
      2);
}

TEST_F(CoreAudioObjectTest, TerminateStopsRunningStreams) {
  AudioDeviceWindowsCore& device = Device();
  ASSERT_EQ(device.SetLoopbackDevice(0), 0);
  ASSERT_EQ(device.InitLoopback(), 0);
  // Playout uses endpoint 1 and the loopback endpoint 0, so two independent streams with their own
  // threads are running when Terminate is called.
  ASSERT_EQ(device.SetPlayoutDevice(uint16_t{1}), 0);
  ASSERT_EQ(device.InitPlayout(), 0);
  ASSERT_EQ(device.StartLoopback(), 0);
  ASSERT_EQ(device.StartPlayout(), 0);
  EXPECT_EQ(device.Terminate(), 0);
  // Terminate has to wait for the threads, since the count is read right after it returns.
  EXPECT_EQ(test::LibraryThreads(), 0);
  EXPECT_FALSE(device.LoopbackIsStarted());
  EXPECT_FALSE(device.IsPlaying());
  // A stop that was asked for must not be reported as a stream error.
  EXPECT_FALSE(device.RecordingError());
  EXPECT_FALSE(device.PlayoutError());
}

TEST_F(CoreAudioObjectTest, PlatformErrorTraceCarriesTheCodeAndItsText) {
  // Creates the device before the fault is armed, because its initialisation lists the endpoints
  // and would run into the fault itself.
  Device();
  TraceCapture trace;
  sim::Engine().InjectFault("IMMDeviceEnumerator::EnumAudioEndpoints",
                            AUDCLNT_E_SERVICE_NOT_RUNNING);
  // The count returns -1 on failure, which keeps it distinct from 0, an empty list.
  EXPECT_EQ(Device().PlayoutDeviceCount(), -1);
  EXPECT_TRUE(HasDeviceLine(trace, kError, "Core Audio method failed (hr=0x88890010)"));
  bool detailed = false;
  for (const std::string& line : trace.Lines()) {
    const size_t at = line.find("; Error details: ");
    // The marker "; Error details: " is 17 characters long, so the line must go on beyond it; a
    // bare marker without any text does not count.
    detailed = detailed || (at != std::string::npos && line.size() > at + 17);
  }
  EXPECT_TRUE(detailed) << "no error text after the code";
}

TEST_F(CoreAudioObjectTest, SmallQueries) {
  AudioDeviceWindowsCore& device = Device();
  AudioLayer layer = kPlatformDefaultAudio;
  EXPECT_EQ(device.GetAudioLayer(layer), 0);
  EXPECT_EQ(layer, kWindowsCoreAudio);

  uint32_t rate = 0;
  EXPECT_EQ(device.SetPlayoutSampleRate(44100), 0);
  EXPECT_EQ(device.PlayoutSampleRate(rate), 0);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(device.SetLoopbackSampleRate(32000), 0);
  // The loopback rate and the playout rate share one value: setting the first to 32000 replaces
  // the 44100 read through the second.
  EXPECT_EQ(device.PlayoutSampleRate(rate), 0);
  EXPECT_EQ(rate, 32000u);
  EXPECT_EQ(device.SetRecordingSampleRate(16000), 0);
  // The recording rate has its own setter and getter.
  EXPECT_EQ(device.RecordingSampleRate(rate), 0);
  EXPECT_EQ(rate, 16000u);

  uint8_t channels = 0;
  // The request for one channel returns success, but the count reported stays at 2.
  EXPECT_EQ(device.SetLoopbackChannels(1), 0);
  EXPECT_EQ(device.LoopbackChannels(channels), 0);
  EXPECT_EQ(channels, 2);

  // Starts at 1 so that the 0 checked below must have been written by the call.
  uint16_t load = 1;
  EXPECT_EQ(device.CPULoad(load), 0);
  EXPECT_EQ(load, 0);
  uint16_t left = 0;
  uint16_t right = 0;
  // Wave-out volume belongs to a different audio interface, so both the setter and the getter
  // refuse.
  EXPECT_EQ(device.SetWaveOutVolume(1, 1), -1);
  EXPECT_EQ(device.WaveOutVolume(left, right), -1);
  EXPECT_FALSE(device.PlayoutWarning() || device.PlayoutError() || device.RecordingWarning() ||
               device.RecordingError());
#ifndef _WIN32  // wine has no voice-capture DMO (its class is not registered)
  EXPECT_EQ(device.EnableBuiltInAEC(true), 0);
  EXPECT_TRUE(device.BuiltInAECIsEnabled());
  // Switched off again, which also shows that the setting can be changed in both directions.
  EXPECT_EQ(device.EnableBuiltInAEC(false), 0);
#endif
}

TEST_F(CoreAudioObjectTest, SupportedWhenEveryRenderEndpointCanBeUsed) {
  TraceCapture trace;
  // The check is static and runs here without a device object, which is why its trace lines carry
  // the id -1.
  EXPECT_TRUE(AudioDeviceWindowsCore::CoreAudioIsSupported());
  EXPECT_TRUE(HasDeviceLine(trace, kStateInfo, "*** Windows Core Audio is supported ***",
                            "AUDIO DEVICE:         -1;"));
#ifndef _WIN32  // the system keeps no count of the threads that initialised COM
  // The check needs COM for its own calls and must undo that initialisation before it returns.
  EXPECT_EQ(platform::testing::ComInitializedThreads(), 0);
#endif
}

TEST_F(CoreAudioObjectTest, SupportCheckReportsFailuresCumulatively) {
  // Two endpoints in each direction, so that indices 0 and 1 exist for both recording and playout.
  UseEndpoints({CaptureEndpoint("mic-a", "Mic A"), CaptureEndpoint("mic-b", "Mic B"),
                RenderEndpoint("out-a", "Out A"), RenderEndpoint("out-b", "Out B")});
  struct Case {
    const char* endpoint;
    bool supported;
    // A printf format: its %i is filled with the endpoint index before the trace is searched.
    const char* warning;
  };
  const Case cases[] = {
      {"mic-a", true,
       "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to use Core Audio Recording for "
       "device id=%i"},
      // One output that fails does not take the other down.
      {"out-a", true,
       "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to use Core Audio Playout for "
       "device id=%i"},
      // Without an output that works there is no Core Audio.
      {"", false,
       "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to use Core Audio Playout for "
       "device id=%i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    TraceCapture trace;
    // An empty endpoint id: every endpoint fails.
    sim::Engine().InjectFault("IMMDevice::Activate(IAudioClient)", E_FAIL, -1, c.endpoint);
    EXPECT_EQ(AudioDeviceWindowsCore::CoreAudioIsSupported(), c.supported);
    // Cleared inside the loop, or the fault for one endpoint would still be active in the next
    // case.
    sim::Engine().ClearFaults();
    // The first endpoint fails, and every later one of that direction is reported too.
    for (const int index : {0, 1}) {
      // The longest message is a little under 100 characters, so 160 leaves room for the index;
      // snprintf would cut a longer one rather than overrun the array.
      char warning[160];
      snprintf(warning, sizeof(warning), c.warning, index);
      EXPECT_TRUE(HasDeviceLine(trace, kWarning, warning, "AUDIO DEVICE:         -1;")) << warning;
    }
  }
}

TEST_F(CoreAudioObjectTest, AnOutputTheFormatSearchCannotOpenLeavesCoreAudioSupported) {
  // The surround output comes first and refuses both the candidates and the conversion, so index 0
  // fails. The stereo output behind it is enough to keep Core Audio supported.
  UseEndpoints({SurroundEndpoint("surround", false), RenderEndpoint("stereo", "Stereo")});
  TraceCapture trace;
  EXPECT_TRUE(AudioDeviceWindowsCore::CoreAudioIsSupported());
  EXPECT_TRUE(HasDeviceLine(trace, kWarning,
                            "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to use Core "
                            "Audio Playout for device id=0",
                            "AUDIO DEVICE:         -1;"));
}

#ifndef _WIN32  // the stand-in platform can report another version; the system reports its own
TEST_F(CoreAudioObjectTest, NotSupportedBeforeVistaServicePackOne) {
  // Zeroing the structure leaves the service pack fields at 0, so together with version 6.0 below
  // this describes Vista without a service pack.
  platform::OSVERSIONINFOEXW vista = {};
  vista.dwMajorVersion = 6;
  vista.dwMinorVersion = 0;
  vista.dwPlatformId = VER_PLATFORM_WIN32_NT;
  vista.wProductType = VER_NT_WORKSTATION;
  platform::testing::SetVersionInfo(vista);
  TraceCapture trace;
  EXPECT_FALSE(AudioDeviceWindowsCore::CoreAudioIsSupported());
  // Reset as soon as the check has run. The EXPECT above does not return on failure, so this line
  // is reached either way and later tests see the normal version.
  platform::testing::ResetVersionInfo();
  EXPECT_TRUE(trace.Contains(
      "*** Windows Core Audio is only supported on Vista SP1 or later => will revert to the Wave "
      "API ***"));
}
#endif  // !_WIN32

TEST_F(CoreAudioObjectTest, NotSupportedWithoutAnEnumerator) {
  TraceCapture trace;
  // REGDB_E_CLASSNOTREG has the value 0x80040154, which the trace line below must repeat.
  sim::Engine().InjectFault("CoCreateInstance", REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(AudioDeviceWindowsCore::CoreAudioIsSupported());
  EXPECT_TRUE(trace.Contains(
      "AudioDeviceWindowsCore::CoreAudioIsSupported() CoCreateInstance(MMDeviceEnumerator) failed "
      "(hr=0x80040154)"));
  // The specific failure is followed by the general verdict, so a log shows both the cause and the
  // outcome.
  EXPECT_TRUE(
      trace.Contains("*** Windows Core Audio is NOT supported => will revert to the Wave API ***"));
}

}  // namespace
}  // namespace test
}  // namespace sonavel
