/*
 * Decides which client formats a PulseAudio device takes as they are, and which formats are
 * offered for it. A table of cases runs one format after another against a 44.1 kHz stereo device,
 * and a separate test derives the mix and closest formats from device specs. The tests call the
 * conversion functions directly and need no server, though libpulse must load for the channel
 * maps.
 */
#include "platform/pulse/pulse_format.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace sonavel::platform::pulse {
namespace {

struct FormatCase {
  const char* what;
  pa_sample_format_t device;
  AudioFormat format;
  bool exact;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.what;
}

class PulseFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PulseFormatTest, AnswersAsTheSharedModeDoes) {
  const FormatCase& c = GetParam();
  // Rate and channel count are fixed, so a case varies the device's sample format and the client's
  // format. 16-bit samples are accepted on a float device, but float is refused on a 16-bit one.
  const pa_sample_spec device{c.device, 44100, 2};
  pa_sample_spec spec{};
  EXPECT_EQ(IsExactFormat(c.format, device, &spec), c.exact) << c.what;
  // The spec is looked at only after a match; nothing is expected of it after a refusal.
  if (c.exact) {
    EXPECT_EQ(spec.rate, 44100u);
    EXPECT_EQ(spec.channels, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PulseFormatTest,
    ::testing::Values(
        FormatCase{"OwnRateAndChannels16Bit", PA_SAMPLE_S16LE, Pcm16Format(44100, 2), true},
        FormatCase{"Pcm16OnAFloatDevice", PA_SAMPLE_FLOAT32LE, Pcm16Format(44100, 2), true},
        FormatCase{"TheFloatMixFormat", PA_SAMPLE_FLOAT32LE, Float32Format(44100, 2), true},
        FormatCase{"FloatOnA16BitDevice", PA_SAMPLE_S16LE, Float32Format(44100, 2), false},
        FormatCase{"AnotherRate", PA_SAMPLE_S16LE, Pcm16Format(48000, 2), false},
        FormatCase{"AnotherChannelCount", PA_SAMPLE_S16LE, Pcm16Format(44100, 1), false}),
    [](const ::testing::TestParamInfo<FormatCase>& param) {
      return std::string(param.param.what);
    });

TEST(PulseMixFormatTest, IsTheDevicesOwnSpec) {
  const pa_sample_spec floatDevice{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_channel_map stereo;
  Pulse().pa_channel_map_init_stereo(&stereo);
  const AudioFormat mix = MixFormatOf(floatDevice, stereo);
  EXPECT_TRUE(mix.IsFloat32());
  EXPECT_EQ(mix.sampleRate, 48000u);
  EXPECT_EQ(mix.channels, 2u);
  // 0x3 is front left (0x1) plus front right (0x2).
  EXPECT_EQ(mix.channelMask, 0x3u);
  pa_sample_spec spec{};
  EXPECT_TRUE(IsExactFormat(mix, floatDevice, &spec));
  EXPECT_EQ(spec.format, PA_SAMPLE_FLOAT32LE);

  const pa_sample_spec monoDevice{PA_SAMPLE_S16LE, 16000, 1};
  pa_channel_map mono;
  Pulse().pa_channel_map_init_mono(&mono);
  EXPECT_TRUE(MixFormatOf(monoDevice, mono).IsPcm16());

  // The closest format is 16-bit even though the device mixes in float, which agrees with the
  // table above accepting 16-bit samples on a float device.
  const AudioFormat closest = ClosestFormatOf(floatDevice);
  EXPECT_TRUE(closest.IsPcm16());
  EXPECT_EQ(closest.sampleRate, 48000u);
  EXPECT_EQ(closest.channels, 2u);
}

}  // namespace
}  // namespace sonavel::platform::pulse
