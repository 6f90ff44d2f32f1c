/*
 * Checks how a command line becomes an Options value, or a refusal with a reason, by running
 * ParseArguments on literal argument lists. Parse puts the program name in front and passes on the
 * caller's Options and error text. The tests go from the defaults through both spellings of
 * options and the combinations that change each other's meaning to refused input, which is matched
 * by a part of the reason.
 */
#include "sonavel-capture/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonavel_capture {
namespace {

// Takes the list by value because argv[0] is inserted into it. Only pointers are held, so the
// strings must live through the call, as literals do.
bool Parse(std::vector<const char*> arguments, Options* options, std::string* error) {
  arguments.insert(arguments.begin(), "sonavel-capture");
  return ParseArguments(static_cast<int>(arguments.size()), arguments.data(), options, error);
}

TEST(ArgsTest, DefaultsWithoutArguments) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({}, &options, &error));
  EXPECT_FALSE(options.list);
  EXPECT_EQ(options.device, "");  // the default output device
  // Here 0 means that no rate was asked for. It cannot be typed, as --rate 0 is refused, so it
  // cannot be mistaken for a request. The channels work the same way, with 1 and 2 as the values
  // accepted.
  EXPECT_EQ(options.rate, 0);
  EXPECT_EQ(options.channels, 0);
  EXPECT_DOUBLE_EQ(options.seconds, 5.0);
  EXPECT_EQ(options.out, "capture.wav");
  EXPECT_FALSE(options.ToStandardOutput());
  EXPECT_FALSE(options.raw);
  EXPECT_EQ(options.backend, "auto");
  EXPECT_TRUE(options.play.empty());
  EXPECT_TRUE(options.trace.empty());
  EXPECT_FALSE(options.quiet);
}

TEST(ArgsTest, EveryOptionInBothSpellings) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({"--device", "2", "--rate=16000", "--channels", "1", "--seconds=1.5", "--out",
                     "a.wav", "--backend=sim", "--play", "in.wav", "--trace=t.txt", "--quiet",
                     "--raw", "--latency-ms", "200", "--converter=soxr"},
                    &options, &error))
      << error;
  EXPECT_EQ(options.device, "2");
  EXPECT_EQ(options.rate, 16000);
  EXPECT_EQ(options.channels, 1);
  EXPECT_DOUBLE_EQ(options.seconds, 1.5);
  EXPECT_EQ(options.out, "a.wav");
  EXPECT_EQ(options.backend, "sim");
  EXPECT_EQ(options.play, "in.wav");
  EXPECT_EQ(options.trace, "t.txt");
  EXPECT_TRUE(options.quiet);
  EXPECT_TRUE(options.raw);
  EXPECT_EQ(options.latencyMs, 200);
  EXPECT_EQ(options.converter, "soxr");

  ASSERT_TRUE(Parse({"--list", "--backend", "pulse"}, &options, &error));
  EXPECT_TRUE(options.list);
  EXPECT_EQ(options.backend, "pulse");
  EXPECT_FALSE(options.continuous);
  EXPECT_FALSE(options.timestamps);
  ASSERT_TRUE(Parse({"--continuous", "--timestamps"}, &options, &error));
  EXPECT_TRUE(options.continuous);
  EXPECT_TRUE(options.timestamps);
  ASSERT_TRUE(Parse({"-h"}, &options, &error));
  EXPECT_TRUE(options.help);
  // Everything after the equals sign is the value, space and hyphen included.
  ASSERT_TRUE(Parse({"--device=Built-in Audio"}, &options, &error));
  EXPECT_EQ(options.device, "Built-in Audio");
}

TEST(ArgsTest, ModuleSessionThroughEitherLayer) {
  Options options;
  std::string error;
  ASSERT_TRUE(
      Parse({"--layer", "wave", "--mic", "0", "--render=1", "--play", "a.wav"}, &options, &error))
      << error;
  EXPECT_EQ(options.layer, "wave");
  EXPECT_EQ(options.mic, 0);
  EXPECT_EQ(options.render, 1);
  EXPECT_TRUE(options.ModuleSession());
  // Listing through the wave layer is accepted and is not a session, although --layer wave on its
  // own is refused.
  ASSERT_TRUE(Parse({"--list", "--layer", "wave"}, &options, &error)) << error;
  EXPECT_FALSE(options.ModuleSession());
  // The object still holds "wave" from the call before; reading "core" now shows that a parse
  // starts from the defaults and does not add to earlier values.
  ASSERT_TRUE(Parse({}, &options, &error));
  EXPECT_EQ(options.layer, "core");
  EXPECT_EQ(options.mic, -1);
}

// Zero seconds stands for no limit. An output of "-" alone turns the default 5 into 0, but a
// length that was given holds whether it comes before or after --out, so the result does not
// depend on their order.
TEST(ArgsTest, LengthOfTheCapture) {
  const struct {
    std::vector<const char*> arguments;
    double seconds;
    bool untilInterrupted;
  } cases[] = {
      {{}, 5.0, false},
      {{"--seconds", "0"}, 0.0, true},
      {{"--seconds", "0.25"}, 0.25, false},
      // Into a pipe, recording goes on until its reader or the user ends it, unless told.
      {{"--out", "-"}, 0.0, true},
      {{"--out", "-", "--seconds", "3"}, 3.0, false},
      {{"--seconds", "3", "--out=-"}, 3.0, false},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    ASSERT_TRUE(Parse(c.arguments, &options, &error)) << error;
    EXPECT_DOUBLE_EQ(options.seconds, c.seconds);
    EXPECT_EQ(options.UntilInterrupted(), c.untilInterrupted);
  }
}

// Several numbers sit just outside a limit, as 999 and 384001 do for 1000 to 384000. The value 2s
// shows that a number followed by other text is refused as a whole instead of being read as 2. A
// lone "-" is a value for --out but not a file name for --trace.
TEST(ArgsTest, RejectsWhatItCannotUse) {
  const struct {
    std::vector<const char*> arguments;
    const char* reason;
  } cases[] = {
      {{"--device"}, "--device needs a value"},
      {{"--device="}, "--device '': expected a device index, id or part of a name"},
      {{"--rate", "0"}, "--rate '0': expected a sample rate of 1000 to 384000 Hz"},
      {{"--rate", "999"}, "--rate '999'"},
      {{"--rate", "384001"}, "--rate '384001'"},
      {{"--rate", "fast"}, "--rate 'fast'"},
      {{"--channels", "3"}, "--channels '3': expected 1 or 2"},
      {{"--seconds", "-1"}, "--seconds '-1'"},
      {{"--seconds", "nan"}, "--seconds 'nan'"},
      {{"--seconds", "1e9"}, "--seconds '1e9'"},
      {{"--seconds", "2s"}, "--seconds '2s'"},
      {{"--backend", "alsa"}, "--backend 'alsa': expected sim, pulse or auto"},
      {{"--out="}, "--out '': expected a file name"},
      {{"--trace", "-"}, "--trace '-': expected a file name"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--latency-ms", "501"}, "--latency-ms '501': expected 0 (the default) up to 500"},
      {{"--converter", "best"}, "--converter 'best': expected sinc or soxr"},
      {{"--raw=1"}, "--raw takes no value"},
      {{"--loud"}, "unknown option --loud"},
      {{"extra.wav"}, "unexpected argument 'extra.wav'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--layer", "alsa"}, "--layer 'alsa': expected core or wave"},
      {{"--layer", "wave"}, "the waveform device has no loopback capture"},
      {{"--mic", "-1"}, "--mic '-1': expected a device index"},
      {{"--render", "0"}, "--render needs --play FILE.wav"},
      {{"--list", "--mic", "0"}, "--list lists devices"},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    EXPECT_FALSE(Parse(c.arguments, &options, &error)) << c.reason;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace sonavel_capture
