// The built sonavel-capture binary, run as a person at a terminal runs it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sim/sim_fixture.h"
#include "support/wav_reader.h"

extern char** environ;

namespace sonavel {
namespace e2e {
namespace {

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef SONAVEL_CAPTURE_TOOL
    GTEST_SKIP() << "sonavel-capture is not part of this build";
#endif
    base_ = ::testing::TempDir() + "sonavel_tool_test_" + std::to_string(getpid()) + "_";
  }
  void TearDown() override {
    for (const char* suffix : {"out", "err", "capture.wav", "trace.txt"}) {
      std::remove((base_ + suffix).c_str());
    }
  }

  std::string Path(const char* suffix) const {
    return base_ + suffix;
  }

  // Starts the tool with its output in files; returns its pid.
  pid_t Spawn(const std::vector<std::string>& arguments) {
#ifdef SONAVEL_CAPTURE_TOOL
    const std::string tool = SONAVEL_CAPTURE_TOOL;
#else
    const std::string tool;
#endif
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << "cannot start " << tool;
    return error == 0 ? pid : -1;
  }

  ToolRun Wait(pid_t pid) {
    ToolRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      run.exitCode = WEXITSTATUS(status);
    }
    run.out = ReadFile(Path("out"));
    run.err = ReadFile(Path("err"));
    return run;
  }

  ToolRun Run(const std::vector<std::string>& arguments) {
    return Wait(Spawn(arguments));
  }

 private:
  std::string base_;
};

int Lines(const std::string& text) {
  int lines = 0;
  for (const char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  return lines;
}

TEST_F(ToolTest, CapturesOneSecondIntoAWavFile) {
  const struct {
    std::vector<std::string> format;
    uint32_t rate;
    uint16_t channels;
  } cases[] = {
      {{}, 48000, 2},  // the device's own format
      {{"--rate", "16000", "--channels", "1"}, 16000, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {
        "--backend",         "sim",     "--seconds",      "1", "--out",
        Path("capture.wav"), "--trace", Path("trace.txt")};
    arguments.insert(arguments.end(), c.format.begin(), c.format.end());
    const ToolRun run = Run(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    test::WavContents wav;
    std::string error;
    ASSERT_TRUE(test::ReadWav(Path("capture.wav"), &wav, &error)) << error;
    EXPECT_EQ(wav.formatTag, 1);
    EXPECT_EQ(wav.bitsPerSample, 16);
    EXPECT_EQ(wav.sampleRate, c.rate);
    EXPECT_EQ(wav.channels, c.channels);
    EXPECT_EQ(wav.blockAlign, 2 * c.channels);
    EXPECT_EQ(wav.byteRate, c.rate * 2 * c.channels);
    // Exactly the time asked for, and the sizes say so.
    EXPECT_EQ(wav.dataSize, c.rate * 2u * c.channels);
    EXPECT_EQ(wav.riffSize, 36 + wav.dataSize);
    EXPECT_EQ(wav.fileSize, 44u + wav.dataSize);
    // The built-in programme starts with a -12 dBFS tone.
    int16_t peak = 0;
    for (const int16_t sample : wav.samples) {
      peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(sample)));
    }
    EXPECT_GT(peak, 4000);
    EXPECT_LT(peak, 12000);
    EXPECT_NE(run.out.find("blocks"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("peak"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("gaps"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "") << "no progress line when stderr is not a terminal";
    EXPECT_NE(ReadFile(Path("trace.txt")).find("capture side is now initialized"),
              std::string::npos);
  }
}

TEST_F(ToolTest, ListsTheOutputDevices) {
  const ToolRun run = Run({"--list", "--backend", "sim"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("backend: sim"), std::string::npos) << run.out;
  for (const char* text :
       {sim::kSpeakersName, sim::kSpeakersId, sim::kHeadphonesName, sim::kHeadphonesId}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << " missing in\n" << run.out;
  }
  EXPECT_EQ(run.out.find(sim::kMicrophoneName), std::string::npos);
  EXPECT_NE(run.out.find("  0  Speakers"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  1  Headphones"), std::string::npos) << run.out;
}

TEST_F(ToolTest, BadInputGivesOneErrorLineAndFailure) {
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"--device", "7"}, "SetLoopbackDevice(7) failed: kCaptureSetDeviceFailed (65537)"},
      {{"--rate", "500"}, "SetLoopBackSampleRate(500) failed: kCaptureInvalidArgument (65539)"},
      {{"--channels", "5"}, "--channels '5': expected 1 or 2"},
      {{"--seconds"}, "--seconds needs a value"},
      {{"--play", "/nonexistent.wav"}, "cannot play /nonexistent.wav"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"--backend", "sim",   "--seconds",
                                          "1",         "--out", Path("capture.wav")};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ToolRun run = Run(arguments);
    EXPECT_NE(run.exitCode, 0) << c.message;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_EQ(run.err.rfind("sonavel-capture: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ToolTest, InterruptedCaptureStillLeavesAValidFile) {
  const pid_t pid = Spawn({"--backend", "sim", "--seconds", "30", "--out", Path("capture.wav")});
  ASSERT_GT(pid, 0);
  // Once the capture runs (the header is written when the file is opened).
  EXPECT_TRUE(Eventually(
      [&] {
        std::ifstream file(Path("capture.wav"), std::ios::binary | std::ios::ate);
        return file && file.tellg() > 44 + 48000;
      },
      10000));
  kill(pid, SIGINT);
  const ToolRun run = Wait(pid);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  test::WavContents wav;
  std::string error;
  ASSERT_TRUE(test::ReadWav(Path("capture.wav"), &wav, &error)) << error;
  EXPECT_GT(wav.dataSize, 0u);
  EXPECT_LT(wav.dataSize, 10u * 48000 * 4);
  EXPECT_EQ(wav.fileSize, 44u + wav.dataSize);
  EXPECT_EQ(wav.riffSize, 36 + wav.dataSize);
  EXPECT_NE(run.out.find("stopped early"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
