#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "api/capture_context.h"
#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_device_dummy.h"
#include "audio_device/audio_device_module.h"
#include "audio_device/audio_device_module_impl.h"
#include "audio_device/audio_device_utility_dummy.h"
#include "sonavel/sonavel.h"
#include "support/eventually.h"
#include "support/failing_allocations.h"

namespace sonavel {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback device that delivers 10 ms blocks of 48 kHz stereo from its own thread while
// started, the way a real device's capture thread does.
class FakeLoopbackDevice : public AudioDeviceDummy {
 public:
  static std::atomic<int> live;
  static std::atomic<int> stops;
  static std::atomic<int> terminates;
  // Blocks the capture thread handed to the buffer: proof that it ran past a point.
  static std::atomic<int> deliveries;

  FakeLoopbackDevice() : AudioDeviceDummy(0) { ++live; }
  ~FakeLoopbackDevice() override {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    --live;
  }

  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override {
    buffer_ = buffer;
    buffer_->SetRecordingSampleRate(0);
    buffer_->SetPlayoutSampleRate(0);
    buffer_->SetRecordingChannels(0);
    buffer_->SetPlayoutChannels(0);
  }
  int16_t PlayoutDeviceCount() override { return 1; }
  int32_t SetLoopbackDevice(uint16_t index) override { return index == 0 ? 0 : -1; }
  int32_t InitLoopback() override {
    buffer_->SetRecordingSampleRate(48000);
    buffer_->SetRecordingChannels(2);
    return 0;
  }
  int32_t StartLoopback() override {
    if (thread_.joinable()) {
      return -1;
    }
    running_ = true;
    thread_ = std::thread([this] { Capture(); });
    return 0;
  }
  int32_t StopLoopback() override {
    ++stops;
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    return 0;
  }
  int32_t Terminate() override {
    ++terminates;
    return 0;
  }

 private:
  void Capture() {
    std::vector<int16_t> block(960, 100);
    while (running_) {
      buffer_->StoreRecordedBlock(block.data(), 480);
      buffer_->SetDelayData(0, 10, 0);
      buffer_->DeliverRecordedBlock();
      ++deliveries;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  AudioDeviceBuffer* buffer_ = nullptr;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

std::atomic<int> FakeLoopbackDevice::live{0};
std::atomic<int> FakeLoopbackDevice::stops{0};
std::atomic<int> FakeLoopbackDevice::terminates{0};
std::atomic<int> FakeLoopbackDevice::deliveries{0};

AudioDeviceModule* FakeCaptureModule() {
  return CreateAudioDeviceModuleWith(0, std::make_unique<FakeLoopbackDevice>(),
                                     std::make_unique<AudioDeviceUtilityDummy>(0));
}

AudioDeviceModule* DummyModule() {
  return CreateAudioDeviceModule(0, kDummyAudio);
}

AudioDeviceModule* NoModule() {
  return nullptr;
}

AudioDeviceModule* ThrowingFactory() {
  throw std::bad_alloc();
}

// Counts the blocks the host receives.
struct Blocks {
  std::atomic<int> count{0};
  std::atomic<int> lastLength{0};

  LoopbackDataCallback Callback() {
    return [this](char* data, int length, int64_t first, int64_t second) -> long {
      if (data != nullptr && first == 0 && second == 0) {
        lastLength = length;
        ++count;
      }
      return 0;
    };
  }

  bool WaitFor(int atLeast) const {
    return Eventually([&] { return count.load() >= atLeast; }, 10000);
  }
};

class FacadeTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::SetCaptureModuleFactory(nullptr); }
  void Use(testing::CaptureModuleFactory factory) { testing::SetCaptureModuleFactory(factory); }
};

using Call = std::function<long(SonavelInterface&)>;

std::vector<Call> EveryMethodButInitAndUnInit() {
  static char name[128];
  static char guid[128];
  static int value;
  return {
      [](SonavelInterface& s) { return s.StartLoopback(); },
      [](SonavelInterface& s) { return s.StopLoopback(); },
      [](SonavelInterface& s) { return s.SetLoopbackDevice(0); },
      [](SonavelInterface& s) { return s.GetLoopbackDeviceNum(value); },
      [](SonavelInterface& s) { return s.LoopbackDeviceName(0, name, guid); },
      [](SonavelInterface& s) { return s.SetLoopBackChannels(2); },
      [](SonavelInterface& s) { return s.GetLoopBackChannels(value); },
      [](SonavelInterface& s) { return s.SetLoopBackSampleRate(48000); },
      [](SonavelInterface& s) { return s.GetLoopBackSampleRate(value); },
      [](SonavelInterface& s) { return s.GetLoopBackSampleDepth(value); },
      [](SonavelInterface& s) { return s.RegisterDataCallBackFun(nullptr); },
  };
}

TEST_F(FacadeTest, AFreshObjectIsNotInitialisedAnywhere) {
  SonavelInterface capture;
  const std::vector<Call> calls = EveryMethodButInitAndUnInit();
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i](capture), kCaptureNotInitialized) << "method " << i;
  }
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(FacadeTest, AFailedModuleCreationLeavesAContextThatIsNotInitialised) {
  Use(NoModule);
  SonavelInterface capture;
  EXPECT_EQ(capture.Init(), kCaptureModuleCreateFailed);
  int count = 7;
  EXPECT_EQ(capture.GetLoopbackDeviceNum(count), kCaptureOk);
  EXPECT_EQ(count, 0);
  char name[128] = "untouched";
  EXPECT_EQ(capture.LoopbackDeviceName(0, name, nullptr), kCaptureNotInitialized);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(capture.StartLoopback(), kCaptureNotInitialized);
  EXPECT_EQ(capture.SetLoopBackSampleRate(-5), kCaptureNotInitialized);   // guards come first
  EXPECT_EQ(capture.RegisterDataCallBackFun(nullptr), kCaptureNoObject);  // no transport yet
  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureNotInitialized);
  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureDeviceAlreadySet);
}

TEST_F(FacadeTest, ExceptionsInsideTheLibraryBecomeResultCodes) {
  Use(ThrowingFactory);
  SonavelInterface capture;
  EXPECT_EQ(capture.Init(), kCaptureModuleCreateFailed);
  EXPECT_EQ(capture.StartLoopback(), kCaptureNotInitialized);
}

// Out of memory anywhere in Init gives the code the header promises, whichever allocation it
// is: the n-th allocation fails, for n = 1, 2, ... until Init succeeds.
TEST_F(FacadeTest, InitOutOfMemoryIsAModuleCreationFailure) {
  Use(DummyModule);
  long result = kCaptureModuleCreateFailed;
  int refused = 0;
  for (int failing = 1; failing < 500 && result != kCaptureOk; ++failing) {
    SonavelInterface capture;
    {
      test::FailingAllocations failure(failing);
      result = capture.Init();
    }
    refused += result == kCaptureModuleCreateFailed ? 1 : 0;
    ASSERT_TRUE(result == kCaptureOk || result == kCaptureModuleCreateFailed)
        << "allocation " << failing << " failing gave " << result;
  }
  EXPECT_EQ(result, kCaptureOk);
  EXPECT_GT(refused, 2) << "Init allocates: failures must have been met";
}

TEST_F(FacadeTest, DummyModuleInitialisesAndRefusesTheDevice) {
  Use(DummyModule);
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  ASSERT_EQ(capture.Init(), kCaptureOk);  // UnInit first, then a new context

  int value = 5;
  EXPECT_EQ(capture.GetLoopBackSampleDepth(value), kCaptureOk);
  EXPECT_EQ(value, 16);
  EXPECT_EQ(capture.GetLoopBackChannels(value), kCaptureOk);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(capture.GetLoopBackSampleRate(value), kCaptureOk);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(capture.GetLoopbackDeviceNum(value), kCaptureOk);
  EXPECT_EQ(value, -1);  // the dummy cannot count

  // Null buffers do not crash; the module refuses a null name.
  char name[128] = "untouched";
  EXPECT_EQ(capture.LoopbackDeviceName(0, nullptr, nullptr), kCaptureOk);
  EXPECT_EQ(capture.LoopbackDeviceName(0, name, nullptr), kCaptureOk);
  EXPECT_EQ(capture.LoopbackDeviceName(-1, nullptr, name), kCaptureOk);

  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureSetDeviceFailed);
  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureDeviceAlreadySet);  // also after a failure
  EXPECT_EQ(capture.StartLoopback(), kCaptureStartStopFailed);
  EXPECT_EQ(capture.StopLoopback(), kCaptureStartStopFailed);
  EXPECT_EQ(capture.RegisterDataCallBackFun(nullptr), kCaptureOk);

  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureNotInitialized);
  ASSERT_EQ(capture.Init(), kCaptureOk);
  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureSetDeviceFailed);  // accepted again
}

TEST_F(FacadeTest, RatesAndChannelCountsOutsideTheRangeAreRefused) {
  Use(DummyModule);
  SonavelInterface capture;
  ASSERT_EQ(capture.Init(), kCaptureOk);
  struct Case {
    int value;
    bool accepted;
  };
  const Case rates[] = {{0, true},        {1000, true},    {44100, true}, {384000, true},
                        {999, false},     {384001, false}, {-1, false},   {-48000, false},
                        {INT_MIN, false}, {INT_MAX, false}};
  for (const Case& c : rates) {
    ASSERT_EQ(capture.SetLoopBackSampleRate(22050), kCaptureOk);
    EXPECT_EQ(capture.SetLoopBackSampleRate(c.value),
              c.accepted ? kCaptureOk : kCaptureInvalidArgument)
        << c.value;
    int rate = -7;
    EXPECT_EQ(capture.GetLoopBackSampleRate(rate), kCaptureOk);
    EXPECT_EQ(rate, c.accepted ? c.value : 22050) << c.value;
  }
  const Case channelCounts[] = {{0, true},  {1, true},   {2, true},        {3, false},
                                {6, false}, {-1, false}, {INT_MIN, false}, {INT_MAX, false}};
  for (const Case& c : channelCounts) {
    ASSERT_EQ(capture.SetLoopBackChannels(1), kCaptureOk);
    EXPECT_EQ(capture.SetLoopBackChannels(c.value),
              c.accepted ? kCaptureOk : kCaptureInvalidArgument)
        << c.value;
    int channels = -7;
    EXPECT_EQ(capture.GetLoopBackChannels(channels), kCaptureOk);
    EXPECT_EQ(channels, c.accepted ? c.value : 1) << c.value;
  }
}

// A record from a newer header: this one's fields, then one this library does not know.
struct NewerCaptureOptions {
  CaptureOptions known;
  int64_t unknown = 0;
};

TEST_F(FacadeTest, CaptureOptionsAreCheckedAndTakenOnlyBeforeTheDevice) {
  SonavelInterface capture;
  EXPECT_EQ(capture.SetCaptureOptions(CaptureOptions{}), kCaptureNotInitialized);
  Use(DummyModule);
  ASSERT_EQ(capture.Init(), kCaptureOk);

  CaptureOptions options;
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  options.converter = kConverterSoxr;
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  options.converter = static_cast<CaptureConverter>(7);
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureInvalidArgument);
  options.converter = kConverterSoxr;
  options.size = 4;  // older than any record
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureInvalidArgument);
  options.size = 0xFFFFFFFFu;  // not a record's size: refused without reading beyond the record
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureInvalidArgument);

  options = CaptureOptions();
  options.timestamps = 1;
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  for (const int32_t flag : {2, -1}) {
    options.timestamps = flag;
    EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureInvalidArgument) << flag;
    options.timestamps = 0;
    options.continuousTimeline = flag;
    EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureInvalidArgument) << flag;
    options.continuousTimeline = 0;
  }
  // The dummy device keeps no time line: asked for, it is refused rather than ignored.
  options.continuousTimeline = 1;
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureInvalidArgument);
  // A record from the first header ends before the flags: what lies beyond is not read.
  options.size = offsetof(CaptureOptions, continuousTimeline);
  options.timestamps = 7;
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureOk);

  options = CaptureOptions();
  for (const uint32_t latency : {0u, 1u, 200u, kLongestCaptureLatencyMs}) {
    options.latencyMs = latency;
    EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureOk) << latency;
  }
  options.latencyMs = kLongestCaptureLatencyMs + 1;
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureInvalidArgument);
  // A host built against a header without the latency: what lies beyond its record is not read.
  options.size = offsetof(CaptureOptions, latencyMs);
  EXPECT_EQ(capture.SetCaptureOptions(options), kCaptureOk);
  options = CaptureOptions();

  // Zeroed first: the padding before the new field is part of the record the library reads.
  NewerCaptureOptions newer;
  std::memset(static_cast<void*>(&newer), 0, sizeof(newer));
  newer.known = CaptureOptions();
  newer.known.size = sizeof(NewerCaptureOptions);
  EXPECT_EQ(capture.SetCaptureOptions(newer.known), kCaptureOk);  // the new field at its default
  newer.unknown = 1;
  EXPECT_EQ(capture.SetCaptureOptions(newer.known), kCaptureInvalidArgument);

  EXPECT_EQ(capture.SetLoopbackDevice(0), kCaptureSetDeviceFailed);
  EXPECT_EQ(capture.SetCaptureOptions(CaptureOptions{}), kCaptureDeviceAlreadySet);
  ASSERT_EQ(capture.Init(), kCaptureOk);
  EXPECT_EQ(capture.SetCaptureOptions(CaptureOptions{}), kCaptureOk);
}

class CaptureTest : public FacadeTest {
 protected:
  void SetUp() override {
    FakeLoopbackDevice::stops = 0;
    FakeLoopbackDevice::terminates = 0;
    FakeLoopbackDevice::deliveries = 0;
    Use(FakeCaptureModule);
  }
  void TearDown() override {
    FacadeTest::TearDown();
    EXPECT_EQ(FakeLoopbackDevice::live.load(), 0);
  }

  // Init, callback and device: ready to start.
  static void Prepare(SonavelInterface& capture, Blocks& blocks) {
    ASSERT_EQ(capture.Init(), kCaptureOk);
    ASSERT_EQ(capture.RegisterDataCallBackFun(blocks.Callback()), kCaptureOk);
    ASSERT_EQ(capture.SetLoopbackDevice(0), kCaptureOk);
  }
};

TEST_F(CaptureTest, BlocksArriveAsTheDeviceDeliversThem) {
  SonavelInterface capture;
  Blocks blocks;
  Prepare(capture, blocks);
  int count = 0;
  EXPECT_EQ(capture.GetLoopbackDeviceNum(count), kCaptureOk);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(blocks.WaitFor(3));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(blocks.lastLength.load(), 1920);
  int value = 0;
  EXPECT_EQ(capture.GetLoopBackSampleRate(value), kCaptureOk);
  EXPECT_EQ(value, 48000);
  EXPECT_EQ(capture.GetLoopBackChannels(value), kCaptureOk);
  EXPECT_EQ(value, 2);
}

TEST_F(CaptureTest, AnEmptyCallbackStopsDelivery) {
  SonavelInterface capture;
  Blocks blocks;
  Prepare(capture, blocks);
  ASSERT_EQ(capture.RegisterDataCallBackFun(LoopbackDataCallback()), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  // The capture thread has handed blocks on, and none of them reached the host.
  ASSERT_TRUE(Eventually([] { return FakeLoopbackDevice::deliveries.load() >= 5; }, 10000));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(blocks.count.load(), 0);
}

TEST_F(CaptureTest, UnInitStopsTheCaptureAndReleasesEverything) {
  SonavelInterface capture;
  Blocks blocks;
  Prepare(capture, blocks);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(blocks.WaitFor(3));

  EXPECT_EQ(capture.UnInit(), kCaptureOk);
  EXPECT_EQ(FakeLoopbackDevice::stops.load(), 1);
  EXPECT_EQ(FakeLoopbackDevice::terminates.load(), 1);
  EXPECT_EQ(FakeLoopbackDevice::live.load(), 0);
  // The device and its capture thread are gone, so what arrived is all that ever will: every
  // block the thread handed on reached the host, and nothing came after UnInit returned.
  const int delivered = blocks.count.load();
  EXPECT_EQ(delivered, FakeLoopbackDevice::deliveries.load());
  EXPECT_EQ(capture.StartLoopback(), kCaptureNotInitialized);
  EXPECT_EQ(blocks.count.load(), delivered);
}

TEST_F(CaptureTest, InitAndDestructionStopARunningCapture) {
  Blocks blocks;
  {
    SonavelInterface capture;
    Prepare(capture, blocks);
    ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
    ASSERT_TRUE(blocks.WaitFor(2));
    ASSERT_EQ(capture.Init(), kCaptureOk);  // the running capture goes first
    // One device, the new one, not started: the old capture thread is joined and what it
    // handed on is all the host got.
    EXPECT_EQ(FakeLoopbackDevice::live.load(), 1);
    const int delivered = blocks.count.load();
    EXPECT_EQ(delivered, FakeLoopbackDevice::deliveries.load());

    ASSERT_EQ(capture.RegisterDataCallBackFun(blocks.Callback()), kCaptureOk);
    ASSERT_EQ(capture.SetLoopbackDevice(0), kCaptureOk);
    ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
    ASSERT_TRUE(blocks.WaitFor(delivered + 2));
  }
  // Destroyed with its device: no thread is left to deliver, and none delivered unseen.
  EXPECT_EQ(FakeLoopbackDevice::live.load(), 0);
  EXPECT_EQ(blocks.count.load(), FakeLoopbackDevice::deliveries.load());
}

TEST_F(CaptureTest, CopiesShareOneCaptureUntilTheLastOneLetsGo) {
  Blocks blocks;
  SonavelInterface original;
  Prepare(original, blocks);
  ASSERT_EQ(original.StartLoopback(), kCaptureOk);
  {
    SonavelInterface copy(original);
    EXPECT_EQ(copy.SetLoopbackDevice(0), kCaptureDeviceAlreadySet);
    EXPECT_EQ(original.UnInit(), kCaptureOk);
    EXPECT_EQ(original.StartLoopback(), kCaptureNotInitialized);

    // The copy still holds the running capture.
    const int before = blocks.count.load();
    ASSERT_TRUE(blocks.WaitFor(before + 2));
    int bits = 0;
    EXPECT_EQ(copy.GetLoopBackSampleDepth(bits), kCaptureOk);
    EXPECT_EQ(FakeLoopbackDevice::live.load(), 1);
  }
  EXPECT_EQ(FakeLoopbackDevice::live.load(), 0);
  // The last holder let go: the capture thread is joined and every block it handed on reached
  // the host.
  EXPECT_EQ(blocks.count.load(), FakeLoopbackDevice::deliveries.load());
}

TEST_F(CaptureTest, AssignmentDropsTheOldContextAndSharesTheNewOne) {
  SonavelInterface first;
  SonavelInterface second;
  ASSERT_EQ(first.Init(), kCaptureOk);
  ASSERT_EQ(second.Init(), kCaptureOk);
  EXPECT_EQ(FakeLoopbackDevice::live.load(), 2);

  second = first;
  EXPECT_EQ(FakeLoopbackDevice::live.load(), 1);
  second = first;  // already shared
  first = first;
  SonavelInterface& alias = second;
  second = alias;
  EXPECT_EQ(FakeLoopbackDevice::live.load(), 1);

  // A device selected through one of them is selected for both.
  EXPECT_EQ(second.SetLoopbackDevice(0), kCaptureOk);
  EXPECT_EQ(first.SetLoopbackDevice(0), kCaptureDeviceAlreadySet);

  const SonavelInterface fresh;
  first = fresh;
  EXPECT_EQ(first.StartLoopback(), kCaptureNotInitialized);
  EXPECT_EQ(FakeLoopbackDevice::live.load(), 1);
  second = fresh;
  EXPECT_EQ(FakeLoopbackDevice::live.load(), 0);
}

}  // namespace
}  // namespace test
}  // namespace sonavel
