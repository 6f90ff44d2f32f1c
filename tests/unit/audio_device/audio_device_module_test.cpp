/*
 * Checks how the audio device module stands between a caller and its device: what it refuses,
 * forwards, remembers and traces, and when it destroys itself. Most tests use ModuleTest, which
 * gives the module a strict mock device, so each device call has to be announced first. The module
 * owns that mock, and the raw pointers kept by the tests are valid only until the last Release.
 * Tests of forwarding call InitModule first, because operations are refused before a successful
 * Init. The creation tests at the end use the real factory without a mock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_module.h"
#include "audio_device/audio_device_module_impl.h"
#include "audio_device/audio_device_utility_dummy.h"
#include "mock_audio_device.h"
#include "support/trace_capture.h"
#include "support/trace_lines.h"

namespace sonavel {
namespace test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::InSequence;
using ::testing::NotNull;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::SetArgReferee;
using ::testing::StrictMock;

// Records the notifications raised by Process(). It is used inside StrictMock, so a notification
// that was not announced fails the test as well.
class MockObserver : public AudioDeviceEventObserver {
 public:
  MOCK_METHOD(void, OnErrorIsReported, (ErrorCode), (override));
  MOCK_METHOD(void, OnWarningIsReported, (WarningCode), (override));
};

// A module over a strict mock device: any device call a test does not expect fails it.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto device = std::make_unique<StrictMock<MockAudioDevice>>();
    // Taken before the unique_ptr is moved away; afterwards this is the only way for a test to set
    // expectations on the device.
    device_ = device.get();
    // Must be set before the module is created, since the module hands its buffer to the device
    // while being set up. Saving the argument lets tests read the channel counts that the module
    // stores there.
    EXPECT_CALL(*device_, AttachAudioBuffer(NotNull())).WillOnce(SaveArg<0>(&buffer_));
    // Without a Times clause this means exactly one call. The lifetime test ties it to the last
    // Release.
    EXPECT_CALL(*device_, Die());
    module_ = CreateAudioDeviceModuleWith(0, std::move(device),
                                          std::make_unique<AudioDeviceUtilityDummy>(0));
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks for
    // null.
    ASSERT_NE(module_, nullptr);
    // A new module starts with a count of 0, so the first AddRef returns 1. TearDown gives this
    // reference back.
    ASSERT_EQ(module_->AddRef(), 1);
  }

  void TearDown() override {
    if (module_ != nullptr) {
      // Drops the only reference, which destroys the module and its mock, and gMock then verifies
      // the remaining expectations. Several tests arrive here still initialised and announce no
      // Terminate(), so a plain Release must not call it on the device.
      module_->Release();
    }
  }

  // Takes the module past its initialisation check with a single device Init(). Call it before any
  // operation that should reach the device.
  void InitModule() {
    EXPECT_CALL(*device_, Init()).WillOnce(Return(0));
    ASSERT_EQ(module_->Init(), 0);
  }

  // Owned by the module, so it dangles after the last Release.
  StrictMock<MockAudioDevice>* device_ = nullptr;
  // Filled in by the AttachAudioBuffer expectation in SetUp; the tests only read from it.
  AudioDeviceBuffer* buffer_ = nullptr;
  // Reference counted: it is given up through Release, not delete.
  AudioDeviceModule* module_ = nullptr;
};

// One row of the table below: a label for the failure message and a predicate around a single
// call. The predicate is needed because failure looks different by return type, -1 for status
// codes and false for yes/no queries.
struct Operation {
  const char* name;
  // True when the operation reported failure.
  std::function<bool(AudioDeviceModule&)> failed;
};

// InitForLoopback (slot 28) is left out: like Init, it initialises the module.
std::vector<Operation> OperationsFromSlot13() {
  // Static storage lets the lambdas use these without capturing them, and keeps them alive after
  // the function has returned its list. They only receive out-parameters and their values are not
  // checked.
  static char name[kAdmMaxDeviceNameSize];
  static char guid[kAdmMaxGuidSize];
  static bool flag;
  static uint32_t u32;
  static uint16_t u16a, u16b;
  static uint8_t u8;
  static BufferType bufferType;
  static ChannelType channel;
  using M = AudioDeviceModule&;
  // The list is kept by hand, so a new module operation is covered only once it gets a row. Where
  // a name is overloaded, the argument type picks the version: kDefaultDevice for the role,
  // uint16_t{0} for the index.
  return {
      {"PlayoutDeviceCount", [](M m) { return m.PlayoutDeviceCount() == -1; }},
      {"RecordingDeviceCount", [](M m) { return m.RecordingDeviceCount() == -1; }},
      {"PlayoutDeviceName", [](M m) { return m.PlayoutDeviceName(0, name, guid) == -1; }},
      {"RecordingDeviceName", [](M m) { return m.RecordingDeviceName(0, name, guid) == -1; }},
      {"SetPlayoutDevice(role)", [](M m) { return m.SetPlayoutDevice(kDefaultDevice) == -1; }},
      {"SetPlayoutDevice(index)", [](M m) { return m.SetPlayoutDevice(uint16_t{0}) == -1; }},
      {"SetRecordingDevice(role)", [](M m) { return m.SetRecordingDevice(kDefaultDevice) == -1; }},
      {"SetRecordingDevice(index)", [](M m) { return m.SetRecordingDevice(uint16_t{0}) == -1; }},
      {"SetLoopbackDevice", [](M m) { return m.SetLoopbackDevice(0) == -1; }},
      {"LoopbackIsAvailable", [](M m) { return m.LoopbackIsAvailable(flag) == -1; }},
      {"InitLoopback", [](M m) { return m.InitLoopback() == -1; }},
      {"LoopbackIsInitialized", [](M m) { return !m.LoopbackIsInitialized(); }},
      {"StartLoopback", [](M m) { return m.StartLoopback() == -1; }},
      {"StopLoopback", [](M m) { return m.StopLoopback() == -1; }},
      {"LoopbackIsStarted", [](M m) { return !m.LoopbackIsStarted(); }},
      {"SetLoopbackSampleRate", [](M m) { return m.SetLoopbackSampleRate(48000) == -1; }},
      {"LoopbackSampleRate", [](M m) { return m.LoopbackSampleRate(u32) == -1; }},
      {"SetLoopbackChannels", [](M m) { return m.SetLoopbackChannels(2) == -1; }},
      {"LoopbackChannels", [](M m) { return m.LoopbackChannels(u8) == -1; }},
      {"PlayoutIsAvailable", [](M m) { return m.PlayoutIsAvailable(flag) == -1; }},
      {"InitPlayout", [](M m) { return m.InitPlayout() == -1; }},
      {"PlayoutIsInitialized", [](M m) { return !m.PlayoutIsInitialized(); }},
      {"RecordingIsAvailable", [](M m) { return m.RecordingIsAvailable(flag) == -1; }},
      {"InitRecording", [](M m) { return m.InitRecording() == -1; }},
      {"RecordingIsInitialized", [](M m) { return !m.RecordingIsInitialized(); }},
      {"StartPlayout", [](M m) { return m.StartPlayout() == -1; }},
      {"StopPlayout", [](M m) { return m.StopPlayout() == -1; }},
      {"IsPlaying", [](M m) { return !m.IsPlaying(); }},
      {"StartRecording", [](M m) { return m.StartRecording() == -1; }},
      {"StopRecording", [](M m) { return m.StopRecording() == -1; }},
      {"IsRecording", [](M m) { return !m.IsRecording(); }},
      {"SetAGC", [](M m) { return m.SetAGC(true) == -1; }},
      {"AGC", [](M m) { return !m.AGC(); }},
      {"SetWaveOutVolume", [](M m) { return m.SetWaveOutVolume(1, 1) == -1; }},
      {"WaveOutVolume", [](M m) { return m.WaveOutVolume(u16a, u16b) == -1; }},
      {"SpeakerIsAvailable", [](M m) { return m.SpeakerIsAvailable(flag) == -1; }},
      {"InitSpeaker", [](M m) { return m.InitSpeaker() == -1; }},
      {"SpeakerIsInitialized", [](M m) { return !m.SpeakerIsInitialized(); }},
      {"MicrophoneIsAvailable", [](M m) { return m.MicrophoneIsAvailable(flag) == -1; }},
      {"InitMicrophone", [](M m) { return m.InitMicrophone() == -1; }},
      {"MicrophoneIsInitialized", [](M m) { return !m.MicrophoneIsInitialized(); }},
      {"SpeakerVolumeIsAvailable", [](M m) { return m.SpeakerVolumeIsAvailable(flag) == -1; }},
      {"SetSpeakerVolume", [](M m) { return m.SetSpeakerVolume(1) == -1; }},
      {"SpeakerVolume", [](M m) { return m.SpeakerVolume(u32) == -1; }},
      {"MaxSpeakerVolume", [](M m) { return m.MaxSpeakerVolume(u32) == -1; }},
      {"MinSpeakerVolume", [](M m) { return m.MinSpeakerVolume(u32) == -1; }},
      {"SpeakerVolumeStepSize", [](M m) { return m.SpeakerVolumeStepSize(u16a) == -1; }},
      {"MicrophoneVolumeIsAvailable",
       [](M m) { return m.MicrophoneVolumeIsAvailable(flag) == -1; }},
      {"SetMicrophoneVolume", [](M m) { return m.SetMicrophoneVolume(1) == -1; }},
      {"MicrophoneVolume", [](M m) { return m.MicrophoneVolume(u32) == -1; }},
      {"MaxMicrophoneVolume", [](M m) { return m.MaxMicrophoneVolume(u32) == -1; }},
      {"MinMicrophoneVolume", [](M m) { return m.MinMicrophoneVolume(u32) == -1; }},
      {"MicrophoneVolumeStepSize", [](M m) { return m.MicrophoneVolumeStepSize(u16a) == -1; }},
      {"SpeakerMuteIsAvailable", [](M m) { return m.SpeakerMuteIsAvailable(flag) == -1; }},
      {"SetSpeakerMute", [](M m) { return m.SetSpeakerMute(true) == -1; }},
      {"SpeakerMute", [](M m) { return m.SpeakerMute(flag) == -1; }},
      {"MicrophoneMuteIsAvailable", [](M m) { return m.MicrophoneMuteIsAvailable(flag) == -1; }},
      {"SetMicrophoneMute", [](M m) { return m.SetMicrophoneMute(true) == -1; }},
      {"MicrophoneMute", [](M m) { return m.MicrophoneMute(flag) == -1; }},
      {"MicrophoneBoostIsAvailable", [](M m) { return m.MicrophoneBoostIsAvailable(flag) == -1; }},
      {"SetMicrophoneBoost", [](M m) { return m.SetMicrophoneBoost(true) == -1; }},
      {"MicrophoneBoost", [](M m) { return m.MicrophoneBoost(flag) == -1; }},
      {"StereoPlayoutIsAvailable", [](M m) { return m.StereoPlayoutIsAvailable(flag) == -1; }},
      {"SetStereoPlayout", [](M m) { return m.SetStereoPlayout(true) == -1; }},
      {"StereoPlayout", [](M m) { return m.StereoPlayout(flag) == -1; }},
      {"StereoRecordingIsAvailable", [](M m) { return m.StereoRecordingIsAvailable(flag) == -1; }},
      {"SetStereoRecording", [](M m) { return m.SetStereoRecording(true) == -1; }},
      {"StereoRecording", [](M m) { return m.StereoRecording(flag) == -1; }},
      {"SelectRecordingChannel", [](M m) { return m.SelectRecordingChannel(kChannelLeft) == -1; }},
      {"RecordingChannelMode", [](M m) { return m.RecordingChannelMode(channel) == -1; }},
      {"SetPlayoutBuffer", [](M m) { return m.SetPlayoutBuffer(kAdaptiveBufferSize, 20) == -1; }},
      {"PlayoutBuffer", [](M m) { return m.PlayoutBuffer(bufferType, u16a) == -1; }},
      {"PlayoutDelay", [](M m) { return m.PlayoutDelay(u16a) == -1; }},
      {"RecordingDelay", [](M m) { return m.RecordingDelay(u16a) == -1; }},
      {"CPULoad", [](M m) { return m.CPULoad(u16a) == -1; }},
      {"StartOutputFileRecording", [](M m) { return m.StartOutputFileRecording("x.pcm") == -1; }},
      {"StopOutputFileRecording", [](M m) { return m.StopOutputFileRecording() == -1; }},
      {"StartInputFileRecording", [](M m) { return m.StartInputFileRecording("x.pcm") == -1; }},
      {"StopInputFileRecording", [](M m) { return m.StopInputFileRecording() == -1; }},
      {"SetRecordingSampleRate", [](M m) { return m.SetRecordingSampleRate(48000) == -1; }},
      {"RecordingSampleRate", [](M m) { return m.RecordingSampleRate(u32) == -1; }},
      {"SetPlayoutSampleRate", [](M m) { return m.SetPlayoutSampleRate(48000) == -1; }},
      {"PlayoutSampleRate", [](M m) { return m.PlayoutSampleRate(u32) == -1; }},
      {"ResetAudioDevice", [](M m) { return m.ResetAudioDevice() == -1; }},
      {"SetLoudspeakerStatus", [](M m) { return m.SetLoudspeakerStatus(true) == -1; }},
      {"GetLoudspeakerStatus", [](M m) { return m.GetLoudspeakerStatus(flag) == -1; }},
      {"EnableBuiltInAEC", [](M m) { return m.EnableBuiltInAEC(true) == -1; }},
      {"BuiltInAECIsEnabled", [](M m) { return !m.BuiltInAECIsEnabled(); }},
  };
}

TEST_F(ModuleTest, EveryOperationFromSlot13FailsBeforeInitWithoutReachingTheDevice) {
  // Only the expectations from SetUp exist here, so a call that slips through to the device fails
  // the test even if its result looks right. The arguments are ordinary ones, such as an adaptive
  // buffer of 20 ms, which a later test sees forwarded, so the refusal comes from the missing
  // Init.
  for (const Operation& operation : OperationsFromSlot13()) {
    EXPECT_TRUE(operation.failed(*module_)) << operation.name;
  }
}

TEST_F(ModuleTest, InitRunsTheDeviceOnceAndTerminateClearsIt) {
  // No Terminate() is expected on the device yet, so this also shows that the device is left
  // alone.
  EXPECT_EQ(module_->Terminate(), 0);  // not initialised: nothing to do
  EXPECT_FALSE(module_->IsInitialized());

  // Two answers for three module calls: the first Init fails and may be retried, the second
  // succeeds, and a third device call would exceed the expectation.
  EXPECT_CALL(*device_, Init()).WillOnce(Return(-1)).WillOnce(Return(0));
  EXPECT_EQ(module_->Init(), -1);
  EXPECT_FALSE(module_->IsInitialized());
  EXPECT_EQ(module_->Init(), 0);
  EXPECT_EQ(module_->Init(), 0);  // already initialised: the device is not asked again
  EXPECT_TRUE(module_->IsInitialized());

  // When the device fails to terminate, the module stays initialised, so the caller can try again.
  // Only the second answer, 0, clears the state.
  EXPECT_CALL(*device_, Terminate()).WillOnce(Return(-1)).WillOnce(Return(0));
  EXPECT_EQ(module_->Terminate(), -1);
  EXPECT_TRUE(module_->IsInitialized());
  EXPECT_EQ(module_->Terminate(), 0);
  EXPECT_FALSE(module_->IsInitialized());

  // A second way into the initialised state. Both Init() answers are used up, so this path must
  // not run the device's Init() as well.
  EXPECT_CALL(*device_, InitForLoopback()).WillOnce(Return(0));
  EXPECT_EQ(module_->InitForLoopback(), 0);
  EXPECT_TRUE(module_->IsInitialized());
  // gMock tries the newest expectation first, so this one answers the last Terminate() although
  // the earlier one is already used up.
  EXPECT_CALL(*device_, Terminate()).WillOnce(Return(0));
  EXPECT_EQ(module_->Terminate(), 0);
}

TEST_F(ModuleTest, DeviceNamesNeedANameBufferButNotAnIdBuffer) {
  InitModule();
  TraceCapture trace;
  char guid[kAdmMaxGuidSize] = {};
  EXPECT_EQ(module_->LastError(), 0);
  // Refused before the device is asked, as no PlayoutDeviceName call is expected yet. The refusal
  // is remembered: LastError() goes from 0 to 1.
  EXPECT_EQ(module_->PlayoutDeviceName(0, nullptr, guid), -1);
  EXPECT_EQ(module_->LastError(), 1);

  char name[kAdmMaxDeviceNameSize] = {};
  // The name argument is matched by pointer, so the device must receive the caller's own buffer,
  // and the null id buffer must be passed on unchanged.
  EXPECT_CALL(*device_, PlayoutDeviceName(2, name, nullptr))
      .WillOnce([](uint16_t, char* out, char*) {
        snprintf(out, kAdmMaxDeviceNameSize, "Speakers");
        return 0;
      });
  EXPECT_EQ(module_->PlayoutDeviceName(2, name, nullptr), 0);
  EXPECT_STREQ(name, "Speakers");
  EXPECT_TRUE(HasLine(trace, kStateInfo, kAudioDevice0, "output: name=Speakers"));
  // Without an id buffer there is nothing to print, so the line has to be absent rather than
  // empty.
  EXPECT_EQ(trace.Count("output: guid="), 0);
}

TEST_F(ModuleTest, FixedPlayoutBufferTakes10To250Ms) {
  InitModule();
  struct Case {
    BufferType type;
    uint16_t sizeMs;
    bool forwarded;
  };
  // Both limits are tried from each side: 9 is refused and 10 accepted, 250 accepted and 251
  // refused. The adaptive type forwards the same 9 and 251, so the range applies to the fixed type
  // only.
  const Case cases[] = {{kFixedBufferSize, 9, false},   {kFixedBufferSize, 10, true},
                        {kFixedBufferSize, 250, true},  {kFixedBufferSize, 251, false},
                        {kAdaptiveBufferSize, 9, true}, {kAdaptiveBufferSize, 251, true}};
  // Lets the module ask as often as it likes whether playout is initialised, without fixing the
  // number of queries.
  EXPECT_CALL(*device_, PlayoutIsInitialized()).WillRepeatedly(Return(false));
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the range error of one case from satisfying the check of
    // the next.
    TraceCapture trace;
    // Refused sizes get no expectation, so forwarding one by mistake is caught by the strict mock.
    if (c.forwarded) {
      EXPECT_CALL(*device_, SetPlayoutBuffer(c.type, c.sizeMs)).WillOnce(Return(0));
    }
    EXPECT_EQ(module_->SetPlayoutBuffer(c.type, c.sizeMs), c.forwarded ? 0 : -1)
        << c.type << " " << c.sizeMs;
    EXPECT_EQ(HasLine(trace, kError, kAudioDevice0, "size parameter is out of range"),
              !c.forwarded);
  }

  TraceCapture trace;
  // A size that passes the checks can still be turned down by the device; that gives -1 too, but
  // with a different message from the range error.
  EXPECT_CALL(*device_, SetPlayoutBuffer(kAdaptiveBufferSize, 20)).WillOnce(Return(-1));
  EXPECT_EQ(module_->SetPlayoutBuffer(kAdaptiveBufferSize, 20), -1);
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0, "failed to set the playout buffer (error: 0)"));

  // Being newer, this overrides the false answer set above. The SetPlayoutBuffer expectation is
  // used up, so the refusal has to happen before the device is called.
  EXPECT_CALL(*device_, PlayoutIsInitialized()).WillRepeatedly(Return(true));
  EXPECT_EQ(module_->SetPlayoutBuffer(kAdaptiveBufferSize, 20), -1);
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0,
                      "unable to modify the playout buffer while playing side is initialized"));
}

TEST_F(ModuleTest, ProcessTurnsPendingFlagsIntoNotificationsAndClearsThem) {
  StrictMock<MockObserver> observer;
  // The module is not initialised in this test: neither registering an observer nor Process()
  // depends on Init().
  ASSERT_EQ(module_->RegisterEventObserver(&observer), 0);
  TraceCapture trace;
  {
    // Fixes the whole order: each flag is queried, reported and then cleared before the next flag
    // is looked at, playout before recording and warning before error. Clearing before reporting
    // would fail here.
    InSequence order;
    EXPECT_CALL(*device_, PlayoutWarning()).WillOnce(Return(true));
    EXPECT_CALL(observer, OnWarningIsReported(kPlayoutWarning));
    EXPECT_CALL(*device_, ClearPlayoutWarning());
    EXPECT_CALL(*device_, PlayoutError()).WillOnce(Return(true));
    EXPECT_CALL(observer, OnErrorIsReported(kPlayoutError));
    EXPECT_CALL(*device_, ClearPlayoutError());
    EXPECT_CALL(*device_, RecordingWarning()).WillOnce(Return(true));
    EXPECT_CALL(observer, OnWarningIsReported(kRecordingWarning));
    EXPECT_CALL(*device_, ClearRecordingWarning());
    EXPECT_CALL(*device_, RecordingError()).WillOnce(Return(true));
    EXPECT_CALL(observer, OnErrorIsReported(kRecordingError));
    EXPECT_CALL(*device_, ClearRecordingError());
  }
  EXPECT_EQ(module_->Process(), 0);
  EXPECT_TRUE(HasLine(trace, kWarning, kAudioDevice0, "=> OnWarningIsReported(kPlayoutWarning)"));
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0, "=> OnErrorIsReported(kPlayoutError)"));
  EXPECT_TRUE(HasLine(trace, kWarning, kAudioDevice0, "=> OnWarningIsReported(kRecordingWarning)"));
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0, "=> OnErrorIsReported(kRecordingError)"));
  // Right after a run the next one lies in the future, at most 1000 ms away.
  const int32_t untilNext = module_->MillisecondsUntilProcess();
  EXPECT_GT(untilNext, 0);
  EXPECT_LE(untilNext, 1000);

  // Nothing pending: nothing reported. Without an observer the flags are still cleared.
  EXPECT_CALL(*device_, PlayoutWarning()).WillOnce(Return(false)).WillOnce(Return(true));
  // Two more runs follow, and each must query all four flags exactly once. Only the playout
  // warning is raised, and only in the second run.
  EXPECT_CALL(*device_, PlayoutError()).Times(2).WillRepeatedly(Return(false));
  EXPECT_CALL(*device_, RecordingWarning()).Times(2).WillRepeatedly(Return(false));
  EXPECT_CALL(*device_, RecordingError()).Times(2).WillRepeatedly(Return(false));
  EXPECT_EQ(module_->Process(), 0);
  // Null removes the observer. The strict mock observer would fail the test if the next run still
  // notified it.
  ASSERT_EQ(module_->RegisterEventObserver(nullptr), 0);
  // The one clear call expected from the two runs: the first run finds no flag set and must not
  // clear anything.
  EXPECT_CALL(*device_, ClearPlayoutWarning());
  // Drops the four "=> On" lines of the first run, so that the count below covers only the run
  // without an observer.
  trace.Clear();
  EXPECT_EQ(module_->Process(), 0);
  EXPECT_EQ(trace.Count("=> On"), 0);
}

TEST_F(ModuleTest, StereoRecordingAndChannelSelectionFollowTheDevice) {
  InitModule();
  TraceCapture trace;

  // Once recording is initialised the mode can no longer change. SetStereoRecording has no
  // expectation yet, so the device must not be called.
  EXPECT_CALL(*device_, RecordingIsInitialized()).WillOnce(Return(true));
  EXPECT_EQ(module_->SetStereoRecording(true), -1);
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0, "recording in stereo is not supported"));

  EXPECT_CALL(*device_, RecordingIsInitialized()).WillRepeatedly(Return(false));
  EXPECT_CALL(*device_, SetStereoRecording(false)).WillOnce(Return(0));
  EXPECT_EQ(module_->SetStereoRecording(false), 0);
  // The module passes an accepted mode on to its buffer as a channel count, 1 for mono and 2 for
  // stereo, read here through the saved pointer.
  EXPECT_EQ(buffer_->RecordingChannels(), 1);

  // A mono recording has no channel to pick.
  EXPECT_CALL(*device_, StereoRecording(_))
      .WillRepeatedly(DoAll(SetArgReferee<0>(true), Return(0)));
  // Refused although the device reports stereo as true: the count of 1 left by
  // SetStereoRecording(false) decides.
  EXPECT_EQ(module_->SelectRecordingChannel(kChannelRight), -1);

  // The first request is accepted and raises the count to 2, the second one fails in the device.
  EXPECT_CALL(*device_, SetStereoRecording(true)).WillOnce(Return(0)).WillOnce(Return(-1));
  EXPECT_EQ(module_->SetStereoRecording(true), 0);
  EXPECT_EQ(buffer_->RecordingChannels(), 2);
  EXPECT_EQ(module_->SetStereoRecording(true), -1);
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0, "failed to enable stereo recording"));

  // Works even after the failed request, since the earlier successful one had already switched the
  // buffer to two channels.
  EXPECT_EQ(module_->SelectRecordingChannel(kChannelRight), 0);
  // Starts at a value other than the expected one, so the getter has to write its result.
  ChannelType channel = kChannelBoth;
  EXPECT_EQ(module_->RecordingChannelMode(channel), 0);
  EXPECT_EQ(channel, kChannelRight);

  // From here on the device cannot say whether it records in stereo. Selecting a channel needs
  // that answer and fails, while reading the current choice does not.
  EXPECT_CALL(*device_, StereoRecording(_)).WillRepeatedly(Return(-1));
  // The first refusal in this test traced the same text, so without clearing, the check below
  // would pass on the old line.
  trace.Clear();
  EXPECT_EQ(module_->SelectRecordingChannel(kChannelLeft), -1);
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0, "recording in stereo is not supported"));
  EXPECT_EQ(module_->RecordingChannelMode(channel), 0);
  // Still the right channel: the refused selection of the left one changed nothing.
  EXPECT_EQ(channel, kChannelRight);
}

TEST_F(ModuleTest, StereoPlayoutSetsThePlayoutChannels) {
  InitModule();
  TraceCapture trace;
  // An initialised playout side blocks the change before the device's SetStereoPlayout is reached,
  // which has no expectation at this point.
  EXPECT_CALL(*device_, PlayoutIsInitialized()).WillOnce(Return(true));
  EXPECT_EQ(module_->SetStereoPlayout(true), -1);
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0,
                      "unable to set stereo mode while playing side is initialized"));

  EXPECT_CALL(*device_, PlayoutIsInitialized()).WillRepeatedly(Return(false));
  // The same request is accepted once and then rejected, which separates the device's own failure
  // from the initialised check above.
  EXPECT_CALL(*device_, SetStereoPlayout(true)).WillOnce(Return(0)).WillOnce(Return(-1));
  EXPECT_EQ(module_->SetStereoPlayout(true), 0);
  EXPECT_EQ(buffer_->PlayoutChannels(), 2);
  EXPECT_EQ(module_->SetStereoPlayout(true), -1);
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0, "stereo playout is not supported"));
  // A rejected request does not take the count back to 1.
  EXPECT_EQ(buffer_->PlayoutChannels(), 2);
}

TEST_F(ModuleTest, ForwardsLoopbackAndTracesOutputs) {
  InitModule();
  TraceCapture trace;

  EXPECT_CALL(*device_, InitLoopback()).WillOnce(Return(0));
  EXPECT_EQ(module_->InitLoopback(), 0);
  // Shows that the module prepares its own buffer as well as the device, since this line names
  // AudioDeviceBuffer.
  EXPECT_TRUE(HasLine(trace, kMemory, kAudioDevice0, "sonavel::AudioDeviceBuffer::InitLoopback"));

  // The loopback stream runs on the device's recording side.
  EXPECT_CALL(*device_, IsRecording()).WillOnce(Return(true));
  EXPECT_TRUE(module_->LoopbackIsStarted());

  EXPECT_CALL(*device_, GetAudioLayer(_))
      .WillOnce(DoAll(SetArgReferee<0>(kWindowsCoreAudio), Return(0)))
      .WillOnce(DoAll(SetArgReferee<0>(kDummyAudio), Return(0)));
  // Differs from both layers the mock reports, so the comparison proves that the value was
  // written.
  AudioLayer layer = kPlatformDefaultAudio;
  EXPECT_EQ(module_->GetAudioLayer(layer), 0);
  EXPECT_EQ(layer, kWindowsCoreAudio);
  EXPECT_TRUE(HasLine(trace, kStateInfo, kAudioDevice0, "output: kWindowsCoreAudio"));
  EXPECT_EQ(module_->GetAudioLayer(layer), 0);
  // A layer may be returned with success and still have no name in this trace: kDummyAudio comes
  // out as NOT_SUPPORTED while the call gives 0.
  EXPECT_TRUE(HasLine(trace, kStateInfo, kAudioDevice0, "output: NOT_SUPPORTED"));

  EXPECT_CALL(*device_, PlayoutIsAvailable(_)).WillOnce(DoAll(SetArgReferee<0>(true), Return(0)));
  bool available = false;
  EXPECT_EQ(module_->PlayoutIsAvailable(available), 0);
  EXPECT_TRUE(available);
  EXPECT_TRUE(HasLine(trace, kStateInfo, kAudioDevice0, "output: available=1"));

  EXPECT_CALL(*device_, PlayoutDeviceCount()).WillOnce(Return(3));
  EXPECT_EQ(module_->PlayoutDeviceCount(), 3);
  EXPECT_TRUE(HasLine(trace, kStateInfo, kAudioDevice0, "output: #playout devices=3"));

  EXPECT_CALL(*device_, SpeakerVolumeStepSize(_)).WillOnce(Return(-1));
  // The marker 7 has to survive, because the out-parameter stays unchanged when the device fails.
  uint16_t step = 7;
  EXPECT_EQ(module_->SpeakerVolumeStepSize(step), -1);
  EXPECT_EQ(step, 7);
  EXPECT_TRUE(
      HasLine(trace, kError, kAudioDevice0, "failed to retrieve the speaker-volume step size"));

  EXPECT_CALL(*device_, MicrophoneVolume(_)).WillOnce(DoAll(SetArgReferee<0>(42u), Return(0)));
  uint32_t volume = 0;
  EXPECT_EQ(module_->MicrophoneVolume(volume), 0);
  EXPECT_EQ(volume, 42u);
  EXPECT_TRUE(
      HasLine(trace, kStream, kAudioDevice0, "sonavel::AudioDeviceModuleImpl::MicrophoneVolume"));
  // Volume readings are traced at kStream, unlike the layer, availability and device count above,
  // which use kStateInfo.
  EXPECT_TRUE(HasLine(trace, kStream, kAudioDevice0, "output: volume=42"));

  EXPECT_CALL(*device_, RecordingSampleRate(_)).WillOnce(Return(-1));
  uint32_t rate = 0;
  EXPECT_EQ(module_->RecordingSampleRate(rate), -1);
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0, "failed to retrieve the sample rate"));
}

TEST(ModuleLifetime, TheLastReleaseDestroysModuleAndDevice) {
  auto device = std::make_unique<StrictMock<MockAudioDevice>>();
  StrictMock<MockAudioDevice>* const raw = device.get();
  ::testing::MockFunction<void(const char*)> checkpoint;
  // Kept outside the sequence below, because attaching happens during creation and its order
  // against the checkpoint is not the point.
  EXPECT_CALL(*raw, AttachAudioBuffer(NotNull()));
  {
    // Puts the checkpoint between the two Release calls. A device destroyed at the first one, when
    // the count goes from 2 to 1, would die before the checkpoint and break the sequence.
    InSequence order;
    EXPECT_CALL(checkpoint, Call("one reference left"));
    EXPECT_CALL(*raw, Die());
  }
  // Outlives the module, so that the line traced by its destructor can still be found after the
  // last Release.
  TraceCapture trace;
  AudioDeviceModule* module = CreateAudioDeviceModuleWith(
      0, std::move(device), std::make_unique<AudioDeviceUtilityDummy>(0));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->AddRef(), 1);
  EXPECT_EQ(module->AddRef(), 2);
  EXPECT_EQ(module->Release(), 1);
  checkpoint.Call("one reference left");
  // The count reaches 0 and the module deletes itself together with the device; neither module nor
  // raw may be used after this.
  EXPECT_EQ(module->Release(), 0);
  EXPECT_TRUE(HasLine(trace, kMemory, kAudioDevice0,
                      "sonavel::AudioDeviceModuleImpl::~AudioDeviceModuleImpl destroyed"));
}

TEST(ModuleCreation, LayersWithoutADeviceGiveNoModule) {
  // One named layer that gets no device, and the bare number 4, which the trace reports as
  // INVALID.
  for (const int layer : {static_cast<int>(kLinuxAlsaAudio), 4}) {
    TraceCapture trace;
    EXPECT_EQ(CreateAudioDeviceModule(0, static_cast<AudioLayer>(layer)), nullptr) << layer;
    EXPECT_TRUE(HasLine(trace, kCritical, kAudioDevice0,
                        "unable to create the platform specific audio device implementation"))
        << layer;
    EXPECT_TRUE(HasLine(trace, kDebugInfo, kAudioDevice0, "current platform is WIN32"));
    // The module is built before its device is chosen, so the failing factory has to destroy it
    // again. The caller gets null and has nothing to release.
    EXPECT_TRUE(HasLine(trace, kMemory, kAudioDevice0,
                        "sonavel::AudioDeviceModuleImpl::~AudioDeviceModuleImpl destroyed"));
    // Both layers are refused, but only 4 may produce this warning.
    EXPECT_EQ(HasLine(trace, kWarning, kAudioDevice0, "output: INVALID"), layer == 4);
  }
}

TEST(ModuleCreation, DummyLayerGivesAModuleThatInitialisesAndRefusesStreams) {
  TraceCapture trace;
  AudioDeviceModule* module = CreateAudioDeviceModule(0, kDummyAudio);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->AddRef(), 1);
  EXPECT_TRUE(HasLine(trace, kStateInfo, kAudioDevice0, "output: kDummyAudio"));
  EXPECT_TRUE(HasLine(trace, kDebugInfo, kAudioDevice0, "Dummy Audio APIs will be utilized"));
  EXPECT_TRUE(HasLine(trace, kMemory, kAudioDeviceNoId, "AudioDeviceBuffer::SetId(id=0)"));

  EXPECT_EQ(module->Init(), 0);
  // Confirmed before the refusals below, so that each -1 is the dummy's own answer and not the
  // module's check for a missing Init.
  EXPECT_TRUE(module->IsInitialized());
  EXPECT_EQ(module->PlayoutDeviceCount(), -1);
  EXPECT_EQ(module->SetLoopbackDevice(0), -1);
  EXPECT_EQ(module->StartLoopback(), -1);
  AudioLayer layer = kPlatformDefaultAudio;
  EXPECT_EQ(module->GetAudioLayer(layer), -1);
  EXPECT_EQ(module->Terminate(), 0);
  // Returns the one reference taken above; 0 means that the module is gone.
  EXPECT_EQ(module->Release(), 0);
}

}  // namespace
}  // namespace test
}  // namespace sonavel
