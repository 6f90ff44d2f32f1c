#include "sonavel-capture/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonavel_capture {
namespace {

bool Parse(std::vector<const char*> arguments, Options* options, std::string* error) {
  arguments.insert(arguments.begin(), "sonavel-capture");
  return ParseArguments(static_cast<int>(arguments.size()), arguments.data(), options, error);
}

TEST(ArgsTest, DefaultsWithoutArguments) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse({}, &options, &error));
  EXPECT_FALSE(options.list);
  EXPECT_EQ(options.device, 0);
  EXPECT_EQ(options.rate, 0);
  EXPECT_EQ(options.channels, 0);
  EXPECT_DOUBLE_EQ(options.seconds, 5.0);
  EXPECT_EQ(options.out, "capture.wav");
  EXPECT_EQ(options.backend, "auto");
  EXPECT_TRUE(options.play.empty());
  EXPECT_TRUE(options.trace.empty());
  EXPECT_FALSE(options.quiet);
}

TEST(ArgsTest, EveryOptionInBothSpellings) {
  Options options;
  std::string error;
  ASSERT_TRUE(Parse(
      {"--device", "2", "--rate=16000", "--channels", "1", "--seconds=1.5", "--out", "a.wav",
       "--backend=sim", "--play", "in.wav", "--trace=t.txt", "--quiet", "--latency-ms", "200"},
      &options, &error))
      << error;
  EXPECT_EQ(options.device, 2);
  EXPECT_EQ(options.rate, 16000);
  EXPECT_EQ(options.channels, 1);
  EXPECT_DOUBLE_EQ(options.seconds, 1.5);
  EXPECT_EQ(options.out, "a.wav");
  EXPECT_EQ(options.backend, "sim");
  EXPECT_EQ(options.play, "in.wav");
  EXPECT_EQ(options.trace, "t.txt");
  EXPECT_TRUE(options.quiet);
  EXPECT_EQ(options.latencyMs, 200);

  ASSERT_TRUE(Parse({"--list", "--backend", "pulse"}, &options, &error));
  EXPECT_TRUE(options.list);
  EXPECT_EQ(options.backend, "pulse");
  ASSERT_TRUE(Parse({"-h"}, &options, &error));
  EXPECT_TRUE(options.help);
}

TEST(ArgsTest, RejectsWhatItCannotUse) {
  const struct {
    std::vector<const char*> arguments;
    const char* reason;
  } cases[] = {
      {{"--device"}, "--device needs a value"},
      {{"--device", "-1"}, "--device '-1': expected"},
      {{"--device", "1x"}, "--device '1x'"},
      {{"--rate", "0"}, "--rate '0'"},
      {{"--rate", "fast"}, "--rate 'fast'"},
      {{"--channels", "3"}, "--channels '3': expected 1 or 2"},
      {{"--seconds", "0"}, "--seconds '0'"},
      {{"--seconds", "nan"}, "--seconds 'nan'"},
      {{"--seconds", "1e9"}, "--seconds '1e9'"},
      {{"--backend", "alsa"}, "--backend 'alsa': expected sim, pulse or auto"},
      {{"--out="}, "--out '': expected a file name"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--latency-ms", "501"}, "--latency-ms '501': expected 0 (the default) up to 500"},
      {{"--loud"}, "unknown option --loud"},
      {{"extra.wav"}, "unexpected argument 'extra.wav'"},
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
