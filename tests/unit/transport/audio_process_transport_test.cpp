/*
 * Feeds device blocks to an AudioProcessTransport and checks what reaches the registered callback.
 * The helpers from pcm_blocks.h make the input: NumberedBlock where samples are compared one by
 * one, ToneBlock where frequency, level or length matters, and Deliveries records each callback's
 * pointer, length and samples. Rate, channels and callback are set before the first block, and a
 * value of 0 leaves the rate or channel count to be adopted from the device. The cases run from
 * same-rate layouts through resampling and changes of device format to blocks, callbacks and
 * converters that fail, where the transport must go on running.
 */
#include "transport/audio_process_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "unit/transport/pcm_blocks.h"

namespace sonavel {
namespace {

using test::Deliver;
using test::Deliveries;
using test::NumberedBlock;
using test::ToneBlock;

struct SameRateCase {
  const char* name;
  int rate;      // set on the transport; 0 = not set
  int channels;  // set on the transport; 0 = not set
  uint8_t deviceChannels;
  // Frames times channels times 2 bytes: 480 stereo frames are 1920, mono 960. Zero means that the
  // callback must not be called.
  int expectedBytes;
  bool deviceBlockItself;  // delivered without a copy
};

// GoogleTest finds this overload by argument type and prints the case name instead of the struct's
// raw bytes.
void PrintTo(const SameRateCase& c, std::ostream* os) {
  *os << c.name;
}

class SameRateTest : public ::testing::TestWithParam<SameRateCase> {};

// Output frame f, channel c is the device's frame f, channel c (or its only channel); mono from
// stereo is the mean of the two; extra host channels are not produced, so those pairs deliver
// nothing (never an empty block).
TEST_P(SameRateTest, DeliversTheDeviceSamplesInTheAskedLayout) {
  const SameRateCase& c = GetParam();
  AudioProcessTransport transport;
  transport.SetSampleRate(c.rate);
  transport.SetChannels(c.channels);
  Deliveries got;
  EXPECT_FALSE(transport.SetCallback(got.Callback()));  // nothing was registered before
  const auto block = NumberedBlock(480, c.deviceChannels);

  EXPECT_EQ(Deliver(transport, block, c.deviceChannels, 48000), 0);

  // Starting at -1 makes a getter that leaves its argument untouched fail the checks below.
  int rate = -1, channels = -1;
  transport.SampleRate(rate);
  transport.Channels(channels);
  EXPECT_EQ(rate, 48000);
  const int outChannels = c.channels == 0 ? c.deviceChannels : c.channels;
  EXPECT_EQ(channels, outChannels);
  // The rate and channel checks above hold for this case as well: the asked count of 6 is reported
  // although nothing is delivered.
  if (c.expectedBytes == 0) {
    EXPECT_TRUE(got.lengths.empty());
    return;
  }
  ASSERT_EQ(got.lengths.size(), 1u);
  EXPECT_EQ(got.lengths[0], c.expectedBytes);
  // The address shows whether a copy was made: the device block itself is passed on only if
  // neither rate nor layout changes.
  EXPECT_EQ(got.pointers[0] == reinterpret_cast<const char*>(block.data()), c.deviceBlockItself);
  const auto& out = got.blocks[0];
  for (uint32_t f = 0; f < 480; ++f) {
    for (int ch = 0; ch < outChannels; ++ch) {
      const int source = c.deviceChannels == 1 ? 0 : ch;
      // The mean is an integer division that rounds toward zero: 3 and 4 give 3, -3 and -4 give
      // -3. Rounding any other way in the transport would fail here.
      const int expected = outChannels == 1 && c.deviceChannels == 2
                               ? (block[f * 2] + block[f * 2 + 1]) / 2
                               : block[f * c.deviceChannels + source];
      ASSERT_EQ(out[f * outChannels + ch], expected) << "frame " << f << " channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transport, SameRateTest,
                         ::testing::Values(SameRateCase{"NothingSet", 0, 0, 2, 1920, true},
                                           SameRateCase{"StereoAsked", 48000, 2, 2, 1920, true},
                                           SameRateCase{"StereoToMonoMean", 48000, 1, 2, 960,
                                                        false},
                                           SameRateCase{"MonoToStereo", 48000, 2, 1, 1920, false},
                                           SameRateCase{"SixChannelsAsked", 48000, 6, 2, 0, false}),
                         [](const ::testing::TestParamInfo<SameRateCase>& test) {
                           return std::string(test.param.name);
                         });

TEST(AudioProcessTransportTest, EmptyCallbackGetsNoCall) {
  AudioProcessTransport transport;
  const auto block = NumberedBlock(480, 2);
  EXPECT_EQ(Deliver(transport, block, 2, 48000), 0);

  int calls = 0;
  transport.SetCallback([&](char*, int, int64_t, int64_t) -> long { return ++calls; });
  // Clearing a callback must have the same effect as not having set one. The rate set next sends
  // the block down the converting path too.
  transport.SetCallback(nullptr);
  transport.SetSampleRate(16000);
  EXPECT_EQ(Deliver(transport, block, 2, 48000), 0);
  EXPECT_EQ(calls, 0);
}

// The host may poll the adopted format while the capture thread delivers its first blocks.
TEST(AudioProcessTransportTest, AdoptedFormatCanBeReadWhileBlocksArrive) {
  AudioProcessTransport transport;
  const auto block = NumberedBlock(480, 2);
  std::thread capture([&] {
    for (int i = 0; i < 20; ++i) {
      Deliver(transport, block, 2, 48000);
    }
  });
  int rate = 0, channels = 0;
  // Ends once a block's format has been adopted. No callback is registered, so adoption must not
  // depend on one, or this loop would spin forever.
  while (rate == 0 || channels == 0) {
    transport.SampleRate(rate);
    transport.Channels(channels);
  }
  // The thread uses transport and block by reference, so it must finish before they go out of
  // scope.
  capture.join();
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(channels, 2);
}

TEST(AudioProcessTransportTest, OnAudioDataNeedsCallbackTimesAndData) {
  AudioProcessTransport transport;
  char data[4] = {};
  const AudioDataTimes times{0, 0};
  // All other arguments are valid here, so the refusal comes from the missing callback alone. The
  // next two calls then lack only the times and only the data.
  EXPECT_FALSE(transport.OnAudioData(data, 0, 4, &times));
  int calls = 0;
  transport.SetCallback([&](char*, int, int64_t, int64_t) -> long { return ++calls; });
  EXPECT_FALSE(transport.OnAudioData(data, 0, 4, nullptr));
  EXPECT_FALSE(transport.OnAudioData(nullptr, 0, 4, &times));
  EXPECT_TRUE(transport.OnAudioData(data, 0, 4, &times));
  // The count proves that the refused calls did not reach the callback either.
  EXPECT_EQ(calls, 1);
}

TEST(AudioProcessTransportTest, SuppliesNoPlayout) {
  AudioProcessTransport transport;
  int16_t destination[4] = {1, 2, 3, 4};
  // The 77 and the numbered destination are markers: the call must report success and write to
  // neither.
  uint32_t samplesOut = 77;
  EXPECT_EQ(transport.NeedMorePlayData(2, 4, 2, 48000, destination, samplesOut), 0);
  EXPECT_EQ(samplesOut, 77u);
  EXPECT_EQ(destination[3], 4);
}

// Zero crossings of a mono stream (after the converter's start), as a frequency in Hz.
double CrossingFrequency(const std::vector<int16_t>& s, size_t from, double rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = from + 1; i < s.size(); ++i) {
    // Zero counts as positive, so a sample of exactly 0 yields one crossing and not two. The signs
    // differ here, which keeps the divisor below from being zero.
    if ((s[i - 1] < 0) != (s[i] < 0)) {
      // From -300 to 100 the crossing lies at -300 / -400 = 0.75 of the way to the next sample.
      const double at = (i - 1) + static_cast<double>(s[i - 1]) / (s[i - 1] - s[i]);
      if (first < 0) {
        first = at;
      }
      last = at;
      ++crossings;
    }
  }
  return (crossings - 1) / 2.0 / ((last - first) / rate);
}

// Level relative to a sample value of 1: a constant 100 has a mean square of 10000, which is 40
// dB. The index from must lie below the size, or the division is by zero.
double RmsDb(const std::vector<int16_t>& s, size_t from) {
  double sum = 0;
  for (size_t i = from; i < s.size(); ++i) {
    sum += static_cast<double>(s[i]) * s[i];
  }
  return 10 * std::log10(sum / (s.size() - from));
}

TEST(AudioProcessTransportTest, ToneKeepsFrequencyAndLevelThrough48kTo16k) {
  AudioProcessTransport transport;
  transport.SetSampleRate(16000);
  transport.SetChannels(1);
  Deliveries got;
  transport.SetCallback(got.Callback());
  const double amplitude = 0.5;
  for (int b = 0; b < 200; ++b) {
    // The last tone argument is the block's first frame, so the sine runs on across blocks without
    // a jump. Both channels carry the same tone, so their mean keeps its level.
    Deliver(transport, ToneBlock(480, 48000, {1000, 1000}, amplitude, b * 480), 2, 48000);
  }
  const auto stream = got.Stream();
  // Two seconds of input make 32000 frames at 16 kHz; the margin leaves room for what the
  // converter holds back.
  ASSERT_GT(stream.size(), 30000u);
  const size_t settled = 1600;  // the first 100 ms
  EXPECT_NEAR(CrossingFrequency(stream, settled, 16000), 1000.0, 10.0);
  // A sine's RMS is its peak divided by the square root of 2: 16383.5 gives about 11585, or 81.3
  // dB.
  const double expectedDb = 20 * std::log10(amplitude * 32767 / std::sqrt(2.0));
  EXPECT_NEAR(RmsDb(stream, settled), expectedDb, 1.0);
}

// A later block larger than the first one, or in another device format, gets buffers of its
// size: every frame is delivered, still in 10 ms blocks, and nothing is written out of bounds
// (the sanitizer build checks the latter).
TEST(AudioProcessTransportTest, LaterLargerBlocksAreDeliveredWhole) {
  struct Step {
    uint8_t deviceChannels;
    uint32_t deviceRate;
    uint32_t frames;
  };
  const struct {
    const char* name;
    int rate;
    int channels;
    std::vector<Step> steps;
  } cases[] = {
      {"StereoToMono", 48000, 1, {{2, 48000, 480}, {2, 48000, 1920}}},
      {"MonoToStereo", 48000, 2, {{1, 48000, 480}, {1, 48000, 1920}}},
      {"Resampled", 16000, 2, {{2, 48000, 480}, {2, 48000, 1920}, {2, 96000, 1920}}},
      {"ChannelsThenRate", 48000, 2, {{1, 48000, 100}, {2, 8000, 960}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioProcessTransport transport;
    transport.SetSampleRate(c.rate);
    transport.SetChannels(c.channels);
    Deliveries got;
    transport.SetCallback(got.Callback());
    uint64_t at = 0;
    // The ideal number of output frames so far, kept as a fraction because a step's share need not
    // be whole.
    double due = 0;
    for (const Step& step : c.steps) {
      for (int b = 0; b < 6; ++b) {
        std::vector<double> frequencies(step.deviceChannels, 1000.0);
        Deliver(transport, ToneBlock(step.frames, step.deviceRate, frequencies, 0.5, at),
                step.deviceChannels, step.deviceRate);
        at += step.frames;
        due += static_cast<double>(step.frames) * c.rate / step.deviceRate;
      }
      for (int length : got.lengths) {
        // Length in bytes of 10 ms at the asked format, whatever the device block's size: 160
        // frames times 2 bytes times 2 channels is 640 at 16 kHz stereo.
        ASSERT_EQ(length, c.rate / 100 * 2 * c.channels);
      }
      // A converter started anew at a format change begins with its start-up silence.
      const double delivered = static_cast<double>(got.Stream().size()) / c.channels;
      EXPECT_LE(delivered, due + 600);
      // Less than one 10 ms block may be outstanding. In ChannelsThenRate the first step makes 600
      // frames due, and a single delivered block of 480 satisfies both bounds.
      EXPECT_GT(delivered, due - c.rate / 100);
    }
  }
}

TEST(AudioProcessTransportTest, ThrowingCallbackDoesNotEscape) {
  // 48000 reaches the callback without conversion, 16000 through the converter; both paths must
  // contain the exception.
  for (int rate : {48000, 16000}) {
    AudioProcessTransport transport;
    transport.SetSampleRate(rate);
    int calls = 0;
    transport.SetCallback([&](char*, int, int64_t, int64_t) -> long {
      ++calls;
      // First a standard exception, then a plain int, so a handler for std::exception alone would
      // not be enough. The second call also shows that a throw does not unregister the callback.
      if (calls == 1) {
        throw std::runtime_error("host failure");
      }
      throw 42;
    });
    const auto block = NumberedBlock(480, 2);
    EXPECT_EQ(Deliver(transport, block, 2, 48000), 0);
    EXPECT_EQ(Deliver(transport, block, 2, 48000), 0);
    EXPECT_EQ(calls, 2);
  }
}

// SRC_SINC_FASTEST is 2; libsamplerate knows no converter 99.
constexpr int kNoSuchConverter = 99;

TEST(AudioProcessTransportTest, ConverterCreationFailureDropsBlocksAndKeepsRunning) {
  AudioProcessTransport transport(kNoSuchConverter);
  transport.SetSampleRate(16000);
  Deliveries got;
  transport.SetCallback(got.Callback());
  const auto block = NumberedBlock(480, 2);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Deliver(transport, block, 2, 48000), 0);
  const std::string message = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 tests for a prefix: it returns 0 only if the message starts with this
  // text.
  EXPECT_EQ(message.rfind("\n\nLine 10 : src_new failed : ", 0), 0u) << message;
  EXPECT_EQ(message.substr(message.size() - 3), ".\n\n");

  ::testing::internal::CaptureStdout();
  // The direct call reports the failure as -1, while the delivery after it still answers 0 to the
  // device side.
  EXPECT_EQ(transport.ResampleBlock(block.data(), 480, 2, 48000, 16000, 1), -1);
  EXPECT_EQ(Deliver(transport, block, 2, 48000), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // told once, not at every block
  EXPECT_TRUE(got.lengths.empty());

  // Blocks that need no conversion still flow.
  transport.SetSampleRate(48000);
  Deliver(transport, block, 2, 48000);
  // Nothing had been recorded before, so the single entry is this unconverted block: the earlier
  // failure does not block the direct path.
  EXPECT_EQ(got.lengths.size(), 1u);
}

// A rate of 0 in the table means that none is set. The last case asks for 1000 / 384000, a ratio
// of 1/384, which lies beyond the 1/256 that libsamplerate accepts.
TEST(AudioProcessTransportTest, UnusableBlocksAreNotDelivered) {
  const struct {
    const char* name;
    int rate;
    uint8_t deviceChannels;
    uint32_t deviceRate;
    bool nullSamples;
  } cases[] = {
      {"DeviceRateZero", 0, 2, 0, false},
      {"DeviceRateZeroWithRateSet", 16000, 2, 0, false},
      {"DeviceChannelsZero", 0, 0, 48000, false},
      {"NoSamples", 16000, 2, 48000, true},
      {"RatioBeyondConverter", 1000, 2, 384000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioProcessTransport transport;
    transport.SetSampleRate(c.rate);
    int calls = 0;
    transport.SetCallback([&](char*, int, int64_t, int64_t) -> long { return ++calls; });
    const auto block = NumberedBlock(480, 2);
    uint32_t newMicLevel = 0;
    EXPECT_EQ(
        transport.OnRecordedData(c.nullSamples ? nullptr : block.data(), 480, 2 * c.deviceChannels,
                                 c.deviceChannels, c.deviceRate, 0, 0, 0, false, newMicLevel),
        0);
    EXPECT_EQ(calls, 0);
    int rate = -1, channels = -1;
    transport.SampleRate(rate);
    transport.Channels(channels);
    // With a zero device rate or channel count the getters must still return the host's own
    // settings: the rate from the table, and 0 channels because this test sets none.
    if (c.deviceRate == 0 || c.deviceChannels == 0) {
      EXPECT_EQ(rate, c.rate);  // nothing adopted from such a block
      EXPECT_EQ(channels, 0);
    }
  }
}

}  // namespace
}  // namespace sonavel
