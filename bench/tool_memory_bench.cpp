// Peak memory and CPU of sonavel-capture playing WAV files of growing length into the simulated
// speakers (--play), next to the built-in programme: the files are streamed, so the peak must
// not grow with them. Prints one line per run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Starts the capture tool once without a file and once per generated WAV, and takes each child's
// resource usage as the kernel reports it when the child is reaped. Runs go one after another and
// share the same base arguments, so the lines differ only by what is played. Each WAV exists just
// for its own run.
extern char** environ;

namespace {

// A stereo 48 kHz 16-bit WAV file of `seconds` of a quiet ramp.
bool WriteWav(const std::string& path, uint32_t seconds) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  // The sizes are 32-bit, so this holds up to 22369 seconds; 1100 gives 211,200,000 bytes.
  const uint32_t dataBytes = seconds * 48000u * 4u;
  // Writes the low `bytes` bytes, least significant first, as WAV needs on any host: 48000
  // (0xBB80) in 4 bytes becomes 80 BB 00 00.
  auto put = [file](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      std::fputc(static_cast<int>((value >> (8 * i)) & 0xFF), file);
    }
  };
  std::fputs("RIFF", file);
  // The RIFF size leaves out its own 8 bytes: 44 of header less 8 is 36.
  put(36 + dataBytes, 4);
  std::fputs("WAVEfmt ", file);
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(48000, 4);
  put(48000 * 4, 4);
  put(4, 2);
  put(16, 2);
  std::fputs("data", file);
  put(dataBytes, 4);
  std::vector<uint8_t> second(48000 * 4);
  for (size_t i = 0; i < second.size(); ++i) {
    second[i] = static_cast<uint8_t>(i & 0x0F);
  }
  bool ok = true;
  for (uint32_t s = 0; s < seconds && ok; ++s) {
    ok = std::fwrite(second.data(), 1, second.size(), file) == second.size();
  }
  // fclose comes first so that the file is closed even after a failed write; it also reports
  // errors in flushing buffered data.
  return std::fclose(file) == 0 && ok;
}

void Run(const char* label, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), SONAVEL_CAPTURE_TOOL);
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    // These pointers reach into `arguments`, which must not change from here until the spawn.
    argv.push_back(&argument[0]);
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::printf("%-28s cannot start %s\n", label, argv[0]);
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage = {};
  // wait4 gives this child's usage alone; RUSAGE_CHILDREN would carry the largest peak over from
  // earlier runs. Linux counts ru_maxrss in KiB, hence the division by 1024.
  wait4(pid, &status, 0, &usage);
  std::printf("%-28s exit %d  peak RSS %7.1f MiB  CPU %5.2f s\n", label,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss / 1024.0,
              static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6);
}

}  // namespace

int main() {
  // The process id keeps simultaneous runs from sharing files.
  const std::string base = "/tmp/sonavel_tool_memory_bench_" + std::to_string(getpid());
  const std::string out = base + "_out.wav";
  const std::vector<std::string> capture = {"--backend", "sim",   "--seconds", "2",
                                            "--quiet",   "--out", out};
  Run("built-in programme", capture);
  for (const uint32_t seconds : {10u, 100u, 1100u}) {  // about 2, 19 and 201 MiB
    const std::string wav = base + "_" + std::to_string(seconds) + ".wav";
    if (!WriteWav(wav, seconds)) {
      std::printf("cannot write %s\n", wav.c_str());
      return 1;
    }
    std::vector<std::string> arguments = capture;
    arguments.insert(arguments.end(), {"--play", wav});
    char label[64];
    std::snprintf(label, sizeof(label), "--play %.1f MiB WAV",
                  static_cast<double>(seconds) * 48000 * 4 / (1024 * 1024));
    Run(label, arguments);
    std::remove(wav.c_str());
  }
  std::remove(out.c_str());
  return 0;
}
