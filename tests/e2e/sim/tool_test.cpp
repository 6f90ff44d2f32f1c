// The built sonavel-capture binary, run as a person at a terminal (or a shell pipe) runs it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/sim/sim_fixture.h"
#include "support/wav_reader.h"

// Starts the command-line tool as a child process and judges it by its exit code, its stdout and
// stderr and the files it leaves behind. Spawn builds the arguments, environment and redirections,
// Wait reaps the child and reads the redirected text back, and Run joins the two. RunPiped drains
// a pipe between those steps, while tests that watch a growing output file before signalling call
// Spawn and Wait themselves. The children of one test share the same "out" and "err" files, so
// each must be waited for before the next is started.
extern char** environ;

namespace sonavel {
namespace e2e {
namespace {

#ifdef SONAVEL_CAPTURE_TOOL
const char* const kTool = SONAVEL_CAPTURE_TOOL;
#else
// Lets the file compile when the tool is not built; SetUp then skips each ToolTest before its body
// can spawn anything.
const char* const kTool = "";
#endif
#ifndef SONAVEL_SOURCE_DIR
#define SONAVEL_SOURCE_DIR ""
#endif

// exitCode stays -1 when the child could not be started or was ended by a signal, so it cannot be
// mistaken for a status the tool returned.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Counts line ends, so text after the last newline is not counted as a line.
int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// A small 16-bit PCM WAV file for --play.
void WriteWav(const std::string& path, uint32_t rate, uint16_t channels, uint32_t dataBytes) {
  std::vector<uint8_t> file;
  // Appends the low `bytes` bytes of value, lowest first, as WAV requires: put(48000, 4) gives 80
  // BB 00 00.
  auto put = [&file](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      file.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  };
  // Copies exactly four characters, without the terminating zero.
  auto tag = [&file](const char* text) { file.insert(file.end(), text, text + 4); };
  // Bytes per frame, cut to the 16 bits the header field has. With 65535 channels the product
  // 131070 becomes 65534, but that file exists to be refused for its channel count.
  const uint16_t align = static_cast<uint16_t>(2 * channels);
  tag("RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 36 remaining header bytes plus the
  // data.
  put(36 + dataBytes, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  // Unsigned arithmetic, so the extreme rate of 4294967295 Hz wraps around instead of overflowing.
  put(rate * align, 4);
  put(align, 2);
  put(16, 2);
  tag("data");
  put(dataBytes, 4);
  // Writes two bytes a step, so dataBytes has to be even for the data to match the size in the
  // header.
  for (uint32_t i = 0; i < dataBytes; i += 2) {
    put(static_cast<uint16_t>(i * 97), 2);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a child can open it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// Does not build on the simulated-engine fixture, because the engine under test runs inside the
// spawned process and not in this one.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef SONAVEL_CAPTURE_TOOL
    GTEST_SKIP() << "sonavel-capture is not part of this build";
#endif
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process reuse the same names, which is why TearDown has to clear them.
    base_ = ::testing::TempDir() + "sonavel_tool_test_" + std::to_string(getpid()) + "_";
  }
  void TearDown() override {
    for (const std::string& path : created_) {
      // Both calls are made for every name, since a path may be a file, a link or a directory.
      // Failures are ignored because a name may have been handed out without anything being
      // created there.
      std::remove(path.c_str());
      rmdir(path.c_str());
    }
  }

  // A path in the test's own space, removed afterwards.
  std::string Path(const std::string& suffix) {
    // Registers the name whether or not the file exists yet; the set makes repeated calls for one
    // suffix harmless.
    created_.insert(base_ + suffix);
    return base_ + suffix;
  }

  // Starts `command` (the tool unless command[0] names another program) with stderr into a file
  // and stdout into stdoutFd, or into a file when -1. environment: extra NAME=value entries;
  // "NAME=" removes NAME.
  pid_t Spawn(std::vector<std::string> command, int stdoutFd = -1,
              const std::vector<std::string>& environment = {}) {
    // rfind with position 0 is a "starts with" test. {"--list"} gets the tool put in front, while
    // a command that begins with "/usr/bin/prlimit" is left alone. A full path is needed because
    // posix_spawn does not search PATH.
    if (command.empty() || command[0].rfind("/", 0) != 0) {
      command.insert(command.begin(), kTool);
    }
    std::vector<char*> argv;
    for (std::string& argument : command) {
      // These pointers lead into the strings of `command`, which is taken by value so that they
      // are writable and outlive the spawn. Nothing may be added to the vector from here on, or
      // the pointers would dangle.
      argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    // Works on a copy, so changes meant for the child do not touch this process's own environment.
    for (char** variable = environ; *variable != nullptr; ++variable) {
      variables.push_back(*variable);
    }
    for (const std::string& change : environment) {
      // The name keeps its '=', so "PULSE_SERVER=" cannot match a longer variable name with the
      // same beginning. Each entry must contain '=': without one, npos + 1 is 0, the name is empty
      // and every variable would be erased.
      const std::string name = change.substr(0, change.find('=') + 1);
      variables.erase(std::remove_if(variables.begin(), variables.end(),
                                     [&](const std::string& v) { return v.rfind(name, 0) == 0; }),
                      variables.end());
      // The old value is gone by now; "NAME=" is exactly as long as the name and adds nothing
      // back, which is how a variable is removed.
      if (change.size() > name.size()) {
        variables.push_back(change);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
      envp.push_back(&variable[0]);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
      // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives in the child
      // while the original pipe ends close there.
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
      // The path is copied by this call, so the temporary string may go. O_TRUNC drops what an
      // earlier child of the same test wrote.
      posix_spawn_file_actions_addopen(&actions, 1, Path("out").c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    // Returns the error number directly instead of setting errno. The file actions are carried out
    // in the child, leaving this process's descriptors as they are.
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << "cannot start " << argv[0];
    // Wait checks for -1 and skips waitpid, where that value would mean "any child".
    return error == 0 ? pid : -1;
  }

  // Blocks until the child has ended and only then reads the files, so the text is complete. A
  // child ended by a signal fails WIFEXITED and keeps exitCode at -1.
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

  ToolRun Run(const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {}) {
    return Wait(Spawn(arguments, -1, environment));
  }

  // Runs the tool with its stdout into a pipe that this process reads, as a shell pipe does.
  // stopAfterBytes > 0: SIGINT once that much has come.
  ToolRun RunPiped(const std::vector<std::string>& arguments, std::vector<uint8_t>* stream,
                   size_t stopAfterBytes = 0) {
    int pipeFds[2];
    // Close-on-exec keeps both original descriptors out of the child. A write end left open there
    // would be one more holder delaying the end of the stream.
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t pid = Spawn(arguments, pipeFds[1]);
    // This process must give up its write end: read reports the end of the stream only when no
    // writer is left, so the loop below would otherwise hang.
    close(pipeFds[1]);
    stream->clear();
    uint8_t chunk[65536];
    bool interrupted = false;
    for (;;) {
      const ssize_t n = read(pipeFds[0], chunk, sizeof(chunk));
      // A signal interrupted the read before any data came; this is not the end of the stream.
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      stream->insert(stream->end(), chunk, chunk + n);
      // The signal is sent once, and reading goes on afterwards so that the tool can write out its
      // remainder and finish. Leaving the loop here could block it on a full pipe.
      if (stopAfterBytes > 0 && !interrupted && stream->size() >= stopAfterBytes) {
        kill(pid, SIGINT);
        interrupted = true;
      }
    }
    close(pipeFds[0]);
    // Comes after the pipe is drained. Waiting first could deadlock, with the child stuck on a
    // full pipe and this process stuck in waitpid.
    ToolRun run = Wait(pid);
    // With a pipe as stdout, Spawn does not touch the "out" file, so what Wait read there could
    // belong to an earlier run.
    run.out.clear();  // stdout is the stream
    return run;
  }

 private:
  std::string base_;
  std::set<std::string> created_;
};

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
    // An empty format adds no options, so the first case shows what the tool picks by itself.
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
    // -12 dBFS is about a quarter of full scale, 32768 * 0.251 = 8231. The bounds leave room for
    // conversion while still catching silence and a wrong gain.
    EXPECT_GT(peak, 4000);
    EXPECT_LT(peak, 12000);
    EXPECT_NE(run.out.find("captured device 0 \"Speakers"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("blocks"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("peak"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("gaps"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "") << "no progress line when stderr is not a terminal";
    const std::string trace = ReadFile(Path("trace.txt"));
    EXPECT_NE(trace.find("capture side is now initialized"), std::string::npos);
    // Wide characters written out raw would leave zero bytes between the letters.
    EXPECT_EQ(trace.find('\0'), std::string::npos);
  }
}

TEST_F(ToolTest, TimeLineAndTimestampFlagsReachTheCaptureAndTheSummary) {
  const ToolRun run = Run({"--backend", "sim", "--seconds", "1", "--rate", "16000", "--channels",
                           "1", "--continuous", "--timestamps", "--out", Path("timed.wav")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  test::WavContents wav;
  std::string error;
  ASSERT_TRUE(test::ReadWav(Path("timed.wav"), &wav, &error)) << error;
  // The time line must not change the length: one second is still 16000 mono frames of 2 bytes.
  EXPECT_EQ(wav.dataSize, 16000u * 2u);
  EXPECT_NE(run.out.find("clock   device "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ppm against the system clock"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("silence 0.000 s added"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("positions without a gap"), std::string::npos) << run.out;
}

TEST_F(ToolTest, ListsTheOutputDevicesAndMarksTheDefault) {
  const ToolRun run = Run({"--list", "--backend", "sim"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("backend: sim"), std::string::npos) << run.out;
  for (const char* text :
       {sim::kSpeakersName, sim::kSpeakersId, sim::kHeadphonesName, sim::kHeadphonesId}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << " missing in\n" << run.out;
  }
  // The microphone is an input, so it must not show up among the outputs.
  EXPECT_EQ(run.out.find(sim::kMicrophoneName), std::string::npos);
  // The speakers are the simulated engine's default output.
  EXPECT_NE(run.out.find("  0 * Speakers"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  1   Headphones"), std::string::npos) << run.out;
}

TEST_F(ToolTest, NamesTheDeviceByIndexIdOrAPartOfItsName) {
  // Four spellings of one device: index, full id, part of the name, and the same in capitals to
  // show that case is ignored. Device 1 is not the default, so a selection that was ignored would
  // be noticed.
  for (const std::string& device : {std::string("1"), std::string(sim::kHeadphonesId),
                                    std::string("headph"), std::string("HEADPHONES")}) {
    const ToolRun run = Run(
        {"--backend", "sim", "--seconds", "0.2", "--device", device, "--out", Path("capture.wav")});
    ASSERT_EQ(run.exitCode, 0) << device << ": " << run.err;
    EXPECT_NE(run.out.find("captured device 1 \"Headphones"), std::string::npos)
        << device << ": " << run.out;
  }
}

TEST_F(ToolTest, BadInputGivesOneErrorLineAndFailure) {
  mkdir(Path("directory").c_str(), 0700);
  // These files have consistent sizes, with one property each that the tool has to refuse. The
  // last holds 4 * 65535 bytes, two full frames at 65535 channels, so its error is about the
  // channels and not about missing samples.
  WriteWav(Path("1hz.wav"), 1, 2, 400);
  WriteWav(Path("100hz.wav"), 100, 2, 400);
  WriteWav(Path("maxhz.wav"), 4294967295u, 1, 400);
  WriteWav(Path("empty.wav"), 48000, 2, 0);
  WriteWav(Path("65535ch.wav"), 48000, 65535, 4 * 65535);
  std::fclose(std::fopen(Path("existing.txt").c_str(), "w"));
  symlink(Path("existing.txt").c_str(), Path("link.wav").c_str());
  // The bare file name behind "./", which means the same file as Path("fresh") only while the
  // temporary directory is the current one.
  const std::string relative = "./" + Path("fresh").substr(Path("fresh").rfind('/') + 1);
  const struct {
    std::vector<std::string> arguments;
    // In this table 2 stands for an option whose value is malformed, missing or out of range, and
    // 1 for a request that was understood but cannot be carried out.
    int exitCode;
    const char* message;
    // Left out in most rows, which makes it false. The full trace device is the one row that sets
    // it, and there the summary on stdout is allowed.
    bool capturesFirst;  // the error is found after the capture
  } cases[] = {
      {{"--device", "7"}, 1, "there is no device 7 (2 devices, see --list)"},
      {{"--device", "Sonavel Virtual"},
       1,
       "'Sonavel Virtual' matches 2 devices: 0 \"Speakers (Sonavel Virtual Audio)\", 1 "
       "\"Headphones (Sonavel Virtual Audio)\""},
      {{"--device", "microphone"}, 1, "no output device matches 'microphone'"},
      {{"--rate", "500"}, 2, "--rate '500': expected a sample rate of 1000 to 384000 Hz"},
      {{"--channels", "5"}, 2, "--channels '5': expected 1 or 2"},
      {{"--seconds"}, 2, "--seconds needs a value"},
      {{"--play", "/nonexistent.wav"},
       1,
       "cannot play /nonexistent.wav: No such file or directory"},
      {{"--play", Path("directory")}, 1, "is a directory, not a WAV file"},
      {{"--play", "/dev/zero"}, 1, "cannot play /dev/zero: not a regular file"},
      {{"--play", Path("1hz.wav")}, 1, "sample rate 1 Hz (1000 to 384000 Hz can be played)"},
      {{"--play", Path("100hz.wav")}, 1, "sample rate 100 Hz"},
      {{"--play", Path("maxhz.wav")}, 1, "sample rate 4294967295 Hz"},
      {{"--play", Path("empty.wav")}, 1, "the data chunk holds no samples"},
      {{"--play", Path("65535ch.wav")}, 1, "65535 channels (1 to 8 can be played)"},
      {{"--trace", Path("capture.wav")}, 1, "are the same file"},
      {{"--trace", Path("link.wav"), "--out", Path("existing.txt")}, 1, "are the same file"},
      {{"--trace", Path("fresh"), "--out", relative}, 1, "are the same file"},
      {{"--play", Path("capture.wav")}, 1, "are the same file"},
      {{"--out", Path("directory")}, 1, "cannot create"},
      {{"--out", "/dev/full"}, 1, "cannot write /dev/full: No space left on device"},
      {{"--trace", "/dev/full"}, 1, "cannot write the trace to /dev/full: No space left", true},
  };
  // For the relative spelling of the same new file.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // Children inherit this directory, which gives the relative path its meaning. A relative kTool
  // would be looked up from here too, so the tool's path has to be absolute.
  ASSERT_EQ(chdir(::testing::TempDir().c_str()), 0);
  for (const auto& c : cases) {
    // Written anew for each case, since a run may overwrite it as its output and the case that
    // plays it needs a readable WAV file.
    WriteWav(Path("capture.wav"), 48000, 2, 400);
    // The case with two spellings of this path is about a file that does not exist yet, so no
    // earlier case may leave one behind.
    std::remove(Path("fresh").c_str());
    std::vector<std::string> arguments = {"--backend", "sim", "--seconds", "0.3", "--quiet"};
    // Cases without their own --out record to capture.wav. The rows that pass that same path to
    // --trace or --play depend on this to make the two files collide.
    if (std::find(c.arguments.begin(), c.arguments.end(), "--out") == c.arguments.end()) {
      arguments.insert(arguments.end(), {"--out", Path("capture.wav")});
    }
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ToolRun run = Run(arguments);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.message << "\n" << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_EQ(run.err.rfind("sonavel-capture: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Errors found before the capture must leave stdout empty, so that no summary claims a
    // recording.
    if (!c.capturesFirst) {
      EXPECT_EQ(run.out, "") << c.message;
    }
  }
  ASSERT_EQ(chdir(cwd), 0);
  // The refused files were left as they were.
  EXPECT_EQ(ReadFile(Path("existing.txt")), "");
  struct stat info = {};
  EXPECT_EQ(stat("/dev/full", &info), 0) << "a device is never removed";
}

TEST_F(ToolTest, StandardOutputCarriesAStreamThatPipes) {
  // A WAV stream with the length unknown, then exactly the samples asked for; the summary and
  // every other line go to stderr.
  std::vector<uint8_t> stream;
  ToolRun run = RunPiped({"--backend", "sim", "--seconds", "1", "--out", "-"}, &stream);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  test::WavContents wav;
  std::string error;
  // A pipe cannot be rewound to fill in the sizes afterwards, so the parser is told to accept a
  // header without a known length.
  ASSERT_TRUE(test::ParseWav(stream, /*streamed=*/true, &wav, &error)) << error;
  EXPECT_EQ(wav.sampleRate, 48000u);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.samples.size(), 2u * 48000);
  EXPECT_NE(run.err.find("captured device 0 \"Speakers (Sonavel Virtual Audio)\" (backend: sim) "
                         "into standard output"),
            std::string::npos)
      << run.err;

  // Headerless PCM in the format asked for.
  run = RunPiped({"--backend", "sim", "--seconds", "1", "--out", "-", "--raw", "--rate", "16000",
                  "--channels", "1"},
                 &stream);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(stream.size(), 2u * 16000);
  int16_t peak = 0;
  for (size_t at = 0; at + 1 < stream.size(); at += 2) {
    // Joins two bytes, low one first; the cast restores the sign. Bytes 00 F0 give 61440, which
    // becomes -4096.
    const auto sample = static_cast<int16_t>(stream[at] | (stream[at + 1] << 8));
    peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(sample)));
  }
  EXPECT_GT(peak, 4000) << "the programme's tone";
}

TEST_F(ToolTest, InterruptedCaptureStillLeavesAValidFile) {
  const pid_t pid = Spawn({"--backend", "sim", "--seconds", "30", "--out", Path("capture.wav")});
  // Must stop the test here: kill with -1 would signal every process this user may signal.
  ASSERT_GT(pid, 0);
  // Once the capture runs (the header is written when the file is opened).
  EXPECT_TRUE(Eventually(
      [&] {
        std::ifstream file(Path("capture.wav"), std::ios::binary | std::ios::ate);
        // More than the 44 header bytes plus 48000 bytes, a quarter of a second at 192000 bytes
        // per second, so sound is known to be reaching the file before the interrupt.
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
  // Ten seconds of stereo, well below the 30 asked for, which shows that the signal ended the
  // capture and not the time limit.
  EXPECT_LT(wav.dataSize, 10u * 48000 * 4);
  EXPECT_EQ(wav.fileSize, 44u + wav.dataSize);
  EXPECT_EQ(wav.riffSize, 36 + wav.dataSize);
  EXPECT_NE(run.out.find("stopped early"), std::string::npos) << run.out;
}

TEST_F(ToolTest, StandardOutputRecordsUntilInterrupted) {
  // No --seconds into a pipe: on until Ctrl-C, which ends the stream on a whole frame.
  std::vector<uint8_t> stream;
  const ToolRun run =
      RunPiped({"--backend", "sim", "--out", "-", "--channels", "1"}, &stream, 6 * 48000 * 2);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  test::WavContents wav;
  std::string error;
  ASSERT_TRUE(test::ParseWav(stream, /*streamed=*/true, &wav, &error)) << error;
  EXPECT_GE(wav.samples.size(), 6u * 48000) << "longer than the 5 s a file gets by default";
  EXPECT_NE(run.err.find("stopped early"), std::string::npos) << run.err;
}

TEST_F(ToolTest, KilledCaptureLeavesAFileValidUpToAboutTheLastSecond) {
  const pid_t pid = Spawn({"--backend", "sim", "--seconds", "0", "--out", Path("capture.wav")});
  ASSERT_GT(pid, 0);
  // The header is brought up to date about once a second while recording.
  EXPECT_TRUE(Eventually(
      [&] {
        test::WavContents wav;
        std::string error;
        // Goes by the size in the header and not by the file's length, so this becomes true only
        // if the header is rewritten during the recording: 384000 bytes are two seconds.
        return test::ReadWav(Path("capture.wav"), &wav, &error) && wav.dataSize >= 2 * 48000 * 4;
      },
      15000));
  // SIGKILL cannot be caught, so the tool gets no chance to finish the file; what is checked below
  // was on disk already.
  kill(pid, SIGKILL);
  // Reaps the child, so it no longer writes when the file is read. The exit code would be -1 and
  // is not looked at.
  Wait(pid);
  test::WavContents wav;
  std::string error;
  ASSERT_TRUE(test::ReadWav(Path("capture.wav"), &wav, &error)) << error;
  // The file's length is deliberately absent from these checks: samples written after the last
  // header update may follow the part the header describes.
  EXPECT_GE(wav.dataSize, 2u * 48000 * 4);
  EXPECT_EQ(wav.dataSize % 4, 0u);
  EXPECT_EQ(wav.riffSize, 36 + wav.dataSize);
}

TEST_F(ToolTest, WriteErrorMidCaptureLeavesAFileThatMatchesItsHeader) {
  // The file may grow to 300001 bytes (as a disk that fills up): the capture stops there, and
  // the file is cut to whole frames with a header that says so.
  const ToolRun run = Run({"/usr/bin/prlimit", "--fsize=300001", kTool, "--backend", "sim",
                           "--seconds", "5", "--out", Path("capture.wav")});
  // A normal exit also shows that the tool outlived SIGXFSZ, whose default action on passing the
  // limit is to end the process.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(Lines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("cannot write " + Path("capture.wav") + ": File too large; " +
                         Path("capture.wav") + " keeps the 1.562 s written before"),
            std::string::npos)
      << run.err;
  test::WavContents wav;
  std::string error;
  ASSERT_TRUE(test::ReadWav(Path("capture.wav"), &wav, &error)) << error;
  // 300001 - 44 leaves 299957 bytes, or 74989 whole frames of 4 bytes; the odd byte is dropped.
  // 74989 / 48000 is the 1.562 s in the message.
  EXPECT_EQ(wav.dataSize, (300001u - 44) / 4 * 4);
  EXPECT_EQ(wav.fileSize, 44u + wav.dataSize);
  EXPECT_EQ(wav.riffSize, 36 + wav.dataSize);
}

TEST_F(ToolTest, WithoutASoundServerTheToolTakesTheSimulatedEngineAndSaysSo) {
  const ToolRun run =
      Run({"--list"}, {"SONAVEL_AUDIO_BACKEND=", "PULSE_SERVER=unix:" + Path("no-server")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(Lines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("sonavel-capture: no sound server answers"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("using the simulated engine"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("backend: sim"), std::string::npos) << run.out;

  // A backend named explicitly but not known is an error; the fallback above must not hide it.
  const ToolRun unknown = Run({"--list"}, {"SONAVEL_AUDIO_BACKEND=alsa"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("SONAVEL_AUDIO_BACKEND=alsa: unknown audio backend"),
            std::string::npos)
      << unknown.err;
}

TEST_F(ToolTest, WaveformLayerPlaysAndRecordsAndTheListSaysWhyNoLoopback) {
  // With this setting the list is empty, yet the exit code stays 0: having no loopback device is
  // an answer, not a failure.
  const ToolRun list = Run({"--list", "--backend", "sim"}, {"SONAVEL_CORE_AUDIO=off"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("0 output devices"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("the waveform device the library falls back to has no loopback stream"),
            std::string::npos)
      << list.out;

  const std::string play = Path("tone.wav");
  // 24000 frames of 4 bytes. The summary is expected to report all 24000 as played, which needs
  // the file to be shorter than the one-second run.
  WriteWav(play, 48000, 2, 24000 * 4);  // half a second: played in full within the second
  const std::string out = Path("mic.wav");
  const ToolRun run = Run({"--layer", "wave", "--backend", "sim", "--render", "0", "--play", play,
                           "--mic", "0", "--seconds", "1", "--out", out});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("layer: waveform device"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("48000 Hz, 1 channel"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("on output 0: 24000 frames"), std::string::npos) << run.out;
  // More than half a second of 16-bit mono behind the header. A full second would be 96000 bytes,
  // so a slow start of the recording is tolerated.
  EXPECT_GT(ReadFile(out).size(), 44u + 2 * 24000);
}

TEST_F(ToolTest, HelpAndReadmeNameEveryOption) {
  const ToolRun run = Run({"--help"});
  ASSERT_EQ(run.exitCode, 0);
  const std::string readme = ReadFile(std::string(SONAVEL_SOURCE_DIR) + "/README.md");
  ASSERT_FALSE(readme.empty());
  // Every "--name" in the help text.
  std::set<std::string> options;
  for (size_t at = run.out.find("--"); at != std::string::npos; at = run.out.find("--", at + 2)) {
    size_t end = at + 2;
    // Stops at the first character that is not a lowercase letter, so "--seconds N" yields
    // "--seconds". A bare "--" has nothing after it and is passed over below.
    while (end < run.out.size() && run.out[end] >= 'a' && run.out[end] <= 'z') {
      ++end;
    }
    if (end > at + 2) {
      options.insert(run.out.substr(at, end - at));
    }
  }
  // Keeps the loop below from passing on an empty or badly parsed help text.
  EXPECT_GE(options.size(), 12u) << run.out;
  for (const std::string& name : options) {
    // Only the opening backtick is required, so the README may show a value after the name inside
    // the same code span.
    EXPECT_NE(readme.find("`" + name), std::string::npos) << name << " is not in the README";
  }
}

}  // namespace
}  // namespace e2e
}  // namespace sonavel
