/*
 * Drives AudioDeviceBuffer along its two paths: recorded blocks go in through StoreRecordedBlock
 * and out to the transport through DeliverRecordedBlock, while playout blocks are fetched by
 * RequestPlayoutBlock and copied out by GetPlayoutData. The fixture registers a mock transport,
 * and a test that expects a delivery arms ExpectDelivery first, then compares what the mock copied
 * into delivered_. Formats have to be set before blocks can pass, so most cases begin with rates
 * and channels. Size limits are probed on both sides of the 3840-byte buffer, and warnings are
 * read back through a TraceCapture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/audio_transport.h"
#include "support/trace_capture.h"
#include "support/trace_lines.h"

namespace sonavel {
namespace test {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgReferee;
using ::testing::StrictMock;

// Used through StrictMock, so a call without an expectation fails the test. A refused delivery
// therefore also proves that nothing reached the transport.
class MockTransport : public AudioTransport {
 public:
  MOCK_METHOD(int32_t, OnRecordedData,
              (const void*, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
               uint32_t&),
              (override));
  MOCK_METHOD(int32_t, NeedMorePlayData, (uint32_t, uint8_t, uint8_t, uint32_t, void*, uint32_t&),
              (override));
};

// One delivered block as the transport saw it.
struct Delivered {
  std::vector<int16_t> samples;
  // Counted per channel: 480 stereo frames carry 960 samples.
  uint32_t frames = 0;
  uint8_t bytesPerFrame = 0;
  uint8_t channels = 0;
  uint32_t rate = 0;
  uint32_t delayMs = 0;
};

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buffer_.SetId(0);
    ASSERT_EQ(buffer_.RegisterAudioCallback(&transport_), 0);
  }

  // Makes the next OnRecordedData call record what it got into delivered_.
  void ExpectDelivery(uint32_t newMicLevel = 0) {
    // WillOnce allows exactly one call, so each expected delivery needs its own ExpectDelivery
    // before DeliverRecordedBlock runs.
    EXPECT_CALL(transport_, OnRecordedData(_, _, _, _, _, _, _, _, _, _))
        .WillOnce([this, newMicLevel](const void* samples, uint32_t frames, uint8_t bytesPerFrame,
                                      uint8_t channels, uint32_t rate, uint32_t delayMs, int32_t,
                                      uint32_t, bool, uint32_t& level) {
          const int16_t* in = static_cast<const int16_t*>(samples);
          // bytesPerFrame already covers all channels, so 480 frames of 4 bytes are 1920 bytes, or
          // 960 samples. They are copied here because later checks run after the call has
          // returned.
          delivered_.samples.assign(in, in + frames * bytesPerFrame / 2);
          delivered_.frames = frames;
          delivered_.bytesPerFrame = bytesPerFrame;
          delivered_.channels = channels;
          delivered_.rate = rate;
          delivered_.delayMs = delayMs;
          // An output parameter: the buffer keeps this value and hands it back from NewMicLevel.
          level = newMicLevel;
          return 0;
        });
  }

  void SetStereo48k() {
    buffer_.SetRecordingSampleRate(48000);
    buffer_.SetRecordingChannels(2);
  }

  AudioDeviceBuffer buffer_;
  StrictMock<MockTransport> transport_;
  Delivered delivered_;
};

TEST_F(BufferTest, NothingIsStoredOrDeliveredBeforeTheFormatIsSet) {
  const int16_t block[960] = {};
  EXPECT_EQ(buffer_.StoreRecordedBlock(block, 480), -1);
  EXPECT_EQ(buffer_.DeliverRecordedBlock(), -1);

  // Channels without a rate are not enough either.
  buffer_.SetRecordingChannels(2);
  // Storing needs only the channel count to work out the byte size; the missing rate is noticed at
  // delivery.
  EXPECT_EQ(buffer_.StoreRecordedBlock(block, 480), 0);
  EXPECT_EQ(buffer_.DeliverRecordedBlock(), -1);
}

TEST_F(BufferTest, DeliversAStoredBlockWithItsFormatAndSideInformation) {
  SetStereo48k();
  std::vector<int16_t> block(960);
  for (size_t i = 0; i < block.size(); ++i) {
    // The samples run from -480 to 479 without repeats, so a shifted, swapped or sign-damaged
    // sample shows up in the comparison.
    block[i] = static_cast<int16_t>(i - 480);
  }
  ASSERT_EQ(buffer_.StoreRecordedBlock(block.data(), 480), 0);
  // The transport gets one delay, the sum of both directions: 20 + 30 = 50 ms.
  buffer_.SetDelayData(20, 30, 0);
  ExpectDelivery(77);
  EXPECT_EQ(buffer_.DeliverRecordedBlock(), 0);
  EXPECT_EQ(delivered_.samples, block);
  EXPECT_EQ(delivered_.frames, 480u);
  EXPECT_EQ(delivered_.bytesPerFrame, 4);
  EXPECT_EQ(delivered_.channels, 2);
  EXPECT_EQ(delivered_.rate, 48000u);
  EXPECT_EQ(delivered_.delayMs, 50u);
  EXPECT_EQ(buffer_.NewMicLevel(), 77u);
}

TEST_F(BufferTest, BlocksLargerThanOneBufferAreRefusedAndNotDelivered) {
  SetStereo48k();
  // Backs the 961-frame call with real memory, two samples a frame.
  std::vector<int16_t> block(2 * 961, 5);
  EXPECT_EQ(buffer_.StoreRecordedBlock(block.data(), 960), 0);   // 3840 bytes: the limit
  EXPECT_EQ(buffer_.StoreRecordedBlock(block.data(), 961), -1);  // 3844 bytes
  // The 960-frame block accepted before was never delivered, and the refused store makes that one
  // undeliverable too.
  EXPECT_EQ(buffer_.DeliverRecordedBlock(), -1);                 // nothing of it goes on

  // Counts whose byte size wraps 32 bits are refused too.
  EXPECT_EQ(buffer_.StoreRecordedBlock(block.data(), 0x40000000u), -1);
  // At 4 bytes a frame, 0x40000000 frames make 2^32 bytes, which is 0 in 32 bits and would pass a
  // plain size check.
  EXPECT_EQ(buffer_.StoreRecordedBlock(block.data(), 0xFFFFFFFFu), -1);
  EXPECT_EQ(buffer_.DeliverRecordedBlock(), -1);
}

TEST_F(BufferTest, ABlockStoredBeforeTheFormatGrewIsNotDeliveredPastTheBuffer) {
  buffer_.SetRecordingSampleRate(48000);
  buffer_.SetRecordingChannels(1);
  std::vector<int16_t> block(1000, 1);
  ASSERT_EQ(buffer_.StoreRecordedBlock(block.data(), 1000), 0);  // 2000 bytes
  buffer_.SetRecordingChannels(2);                               // would be 4000 bytes
  // Delivery has to check the size under the current format, not the one the block was stored
  // with: 1000 frames of 4 bytes exceed 3840.
  EXPECT_EQ(buffer_.DeliverRecordedBlock(), -1);
}

TEST_F(BufferTest, RightChannelSelectionDeliversTheRightSamplesAsMono) {
  SetStereo48k();
  ASSERT_EQ(buffer_.SelectRecordingChannel(kChannelRight), 0);
  ChannelType mode = kChannelBoth;
  EXPECT_EQ(buffer_.RecordingChannelMode(mode), 0);
  EXPECT_EQ(mode, kChannelRight);

  const int16_t interleaved[] = {1, -1, 2, -2, 3, -3};  // three L/R frames
  ASSERT_EQ(buffer_.StoreRecordedBlock(interleaved, 3), 0);
  ExpectDelivery();
  EXPECT_EQ(buffer_.DeliverRecordedBlock(), 0);
  EXPECT_EQ(delivered_.samples, (std::vector<int16_t>{-1, -2, -3}));
  EXPECT_EQ(delivered_.bytesPerFrame, 2);
  EXPECT_EQ(delivered_.channels, 1);

  // One picked channel fills the buffer at 1920 frames.
  std::vector<int16_t> large(2 * 1921, 9);
  // The limit applies to what is kept after picking: 1920 frames of 2 bytes are 3840, although the
  // stereo input is twice that.
  EXPECT_EQ(buffer_.StoreRecordedBlock(large.data(), 1920), 0);
  EXPECT_EQ(buffer_.StoreRecordedBlock(large.data(), 1921), -1);

  ASSERT_EQ(buffer_.SelectRecordingChannel(kChannelLeft), 0);
  ASSERT_EQ(buffer_.StoreRecordedBlock(interleaved, 3), 0);
  ExpectDelivery();
  EXPECT_EQ(buffer_.DeliverRecordedBlock(), 0);
  EXPECT_EQ(delivered_.samples, (std::vector<int16_t>{1, 2, 3}));
}

TEST_F(BufferTest, AMonoStreamHasNoChannelToSelect) {
  buffer_.SetRecordingSampleRate(48000);
  buffer_.SetRecordingChannels(1);
  EXPECT_EQ(buffer_.SelectRecordingChannel(kChannelLeft), -1);
  // Starts at a different value, so reading kChannelBoth shows that the getter wrote it.
  ChannelType mode = kChannelLeft;
  buffer_.RecordingChannelMode(mode);
  EXPECT_EQ(mode, kChannelBoth);

  const int16_t mono[] = {4, 5, 6};
  ASSERT_EQ(buffer_.StoreRecordedBlock(mono, 3), 0);
  ExpectDelivery();
  EXPECT_EQ(buffer_.DeliverRecordedBlock(), 0);
  EXPECT_EQ(delivered_.samples, (std::vector<int16_t>{4, 5, 6}));
  EXPECT_EQ(delivered_.channels, 1);
}

TEST_F(BufferTest, DelaysAboveThreeHundredMillisecondsAreWarnedAbout) {
  TraceCapture trace;
  buffer_.SetDelayData(200, 100, 0);
  // 200 + 100 is exactly 300 and still allowed. Count flushes the trace first, so zero cannot just
  // mean that the line is late.
  EXPECT_EQ(trace.Count("too long delay"), 0);
  buffer_.SetDelayData(200, 101, 0);
  EXPECT_TRUE(HasLine(trace, kWarning, kUtility0, "too long delay (play:200 rec:101)"));
}

// A plain TEST, because the fixture's SetUp would register a transport.
TEST(BufferWithoutTransport, EveryBlockIsWarnedAboutAndNothingElse) {
  AudioDeviceBuffer buffer;
  buffer.SetId(0);
  buffer.SetRecordingSampleRate(48000);
  buffer.SetRecordingChannels(2);
  const int16_t block[960] = {};
  TraceCapture trace;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(buffer.StoreRecordedBlock(block, 480), 0);
    // A missing transport is not reported as a failure; the warning is the only sign that the
    // block was dropped.
    EXPECT_EQ(buffer.DeliverRecordedBlock(), 0);
  }
  EXPECT_EQ(CountLines(trace, kWarning, kAudioDevice0,
                       "failed to deliver recorded data (AudioTransport does not exist)"),
            3);
  // The format is checked before the transport: -1 here, but 0 once rate and channels are set.
  EXPECT_EQ(buffer.RequestPlayoutBlock(480), -1);  // no playout format
  buffer.SetPlayoutSampleRate(48000);
  buffer.SetPlayoutChannels(2);
  EXPECT_EQ(buffer.RequestPlayoutBlock(480), 0);
  EXPECT_TRUE(HasLine(trace, kWarning, kAudioDevice0,
                      "failed to feed data to playout (AudioTransport does not exist)"));
}

TEST_F(BufferTest, PlayoutBlocksComeFromTheTransportAndStayWithinOneBuffer) {
  buffer_.SetPlayoutSampleRate(48000);
  buffer_.SetPlayoutChannels(1);
  EXPECT_CALL(transport_, NeedMorePlayData(480, 2, 1, 48000u, _, _))
      .WillOnce(
          [](uint32_t frames, uint8_t, uint8_t, uint32_t, void* destination, uint32_t& samplesOut) {
            int16_t* out = static_cast<int16_t*>(destination);
            for (uint32_t i = 0; i < frames; ++i) {
              out[i] = static_cast<int16_t>(i);
            }
            // This count becomes the result of RequestPlayoutBlock and then of GetPlayoutData.
            samplesOut = frames;
            return 0;
          });
  EXPECT_EQ(buffer_.RequestPlayoutBlock(480), 480);
  std::vector<int16_t> out(480, -1);
  EXPECT_EQ(buffer_.GetPlayoutData(out.data()), 480);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[479], 479);

  TraceCapture trace;
  // The first expectation is used up; gmock tries the newest one first. Argument 5 is the sample
  // count, and a failing transport yields that count, 0, rather than -1.
  EXPECT_CALL(transport_, NeedMorePlayData(_, _, _, _, _, _))
      .WillOnce(DoAll(SetArgReferee<5>(0u), Return(-1)));
  EXPECT_EQ(buffer_.RequestPlayoutBlock(10), 0);
  EXPECT_TRUE(HasLine(trace, kError, kAudioDevice0, "NeedMorePlayData() failed"));

  // 1921 mono frames do not fit, and neither does a count whose size wraps.
  EXPECT_EQ(buffer_.RequestPlayoutBlock(1921), -1);
  // The refused size, 1921 * 2 = 3842, still counts here, so the copy is refused as well and out,
  // with room for 480 samples, is not overrun.
  EXPECT_EQ(buffer_.GetPlayoutData(out.data()), -1);
  EXPECT_TRUE(HasLine(trace, kError, kUtility0,
                      "_playSize 3842 exceeds kMaxBufferSizeBytes in "
                      "AudioDeviceBuffer::GetPlayoutData"));
  // At 2 bytes a frame this is 2^32, which wraps to 0.
  EXPECT_EQ(buffer_.RequestPlayoutBlock(0x80000000u), -1);
  EXPECT_EQ(buffer_.GetPlayoutData(out.data()), -1);
}

TEST_F(BufferTest, InputFileRecordingWritesEachStoredBlock) {
  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/sonavel_buffer_recording_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);

  SetStereo48k();
  ASSERT_EQ(buffer_.StartInputFileRecording(path), 0);
  const int16_t block[] = {1, 2, 3, 4};
  ASSERT_EQ(buffer_.StoreRecordedBlock(block, 2), 0);
  ASSERT_EQ(buffer_.StoreRecordedBlock(block, 1), 0);
  // Recording stops before the file is read, so that no sample is still waiting to be written.
  ASSERT_EQ(buffer_.StopInputFileRecording(), 0);

  FILE* file = fopen(path, "rb");
  ASSERT_NE(file, nullptr);
  // Room for two samples more than expected, so a header or an extra write would change the count.
  int16_t written[8] = {};
  const size_t count = fread(written, sizeof(int16_t), 8, file);
  fclose(file);
  // Removed before the checks, so a failing one leaves no file behind.
  unlink(path);
  // Two stereo frames and then one: 4 + 2 samples.
  ASSERT_EQ(count, 6u);
  EXPECT_EQ(std::vector<int16_t>(written, written + 6), (std::vector<int16_t>{1, 2, 3, 4, 1, 2}));
}

}  // namespace
}  // namespace test
}  // namespace sonavel
