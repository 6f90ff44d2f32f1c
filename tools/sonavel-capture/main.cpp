// sonavel-capture: lists the output devices, or captures what one of them plays into a WAV
// file or standard output (see --help).
#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <csignal>
#include <cstdio>
#include <string>

#include "sonavel-capture/args.h"
#include "sonavel-capture/backend_setup.h"
#include "sonavel-capture/capture.h"
#include "sonavel-capture/device_list.h"
#include "sonavel-capture/file_identity.h"
#include "sonavel-capture/module_session.h"
#include "sonavel-capture/trace_file.h"

namespace {

using sonavel_capture::Options;

int Fail(const std::string& error) {
  std::fprintf(stderr, "sonavel-capture: %s\n", error.c_str());
  return 1;
}

// The trace, the recording and the played file must be three files: writing one into another
// would corrupt both, or cut the file being played.
bool DistinctFiles(const Options& options, std::string* error) {
  using sonavel_capture::SameRegularFile;
  const std::string out = options.list ? std::string() : options.out;
  if (SameRegularFile(options.trace, out)) {
    *error = "--trace " + options.trace + " and --out " + out + " are the same file";
  } else if (SameRegularFile(options.play, out)) {
    *error = "--play " + options.play + " and --out " + out + " are the same file";
  } else if (SameRegularFile(options.play, options.trace)) {
    *error = "--play " + options.play + " and --trace " + options.trace + " are the same file";
  } else {
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sonavel_capture;
  Options options;
  std::string error;
  if (!ParseArguments(argc, argv, &options, &error)) {
    std::fprintf(stderr, "sonavel-capture: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  // Write errors come back as errors (a closed pipe, a file size limit), not as signals.
#ifndef _WIN32  // Windows has neither signal: write errors come back as errors there anyway
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#endif

  // Checked before the trace file is created (which truncates it), and again after, when a new
  // trace file exists under whatever name --out gives it.
  if (!DistinctFiles(options, &error)) {
    return Fail(error);
  }
  TraceFile trace;
  if (!options.trace.empty() && !trace.Start(options.trace, &error)) {
    return Fail(error);
  }
  if (!DistinctFiles(options, &error)) {
    return Fail(error);
  }
  int audioFd = -1;
  if (!options.list && options.ToStandardOutput()) {
    if (isatty(STDOUT_FILENO)) {
      return Fail(
          "--out - writes audio, not text: pipe it into a program or redirect it to a "
          "file");
    }
    // The recording keeps the real standard output; everything printed goes to stderr, so
    // that no line can ever end up inside the audio stream.
#ifdef _WIN32
    audioFd = dup(STDOUT_FILENO);
    if (audioFd >= 0) {
      _setmode(audioFd, _O_BINARY);  // the samples, unchanged
    }
#else
    audioFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
#endif
    if (audioFd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      return Fail("cannot use standard output");
    }
  }

  int status = 1;
  {
    BackendSetup backend;
    if (!backend.Prepare(options, &error)) {
      Fail(error);
    } else {
      if (options.list && options.layer == "wave") {
        status = ListModuleDevices(options);
      } else if (options.list) {
        status = ListDevices(backend.Name());
      } else if (options.ModuleSession()) {
        status = RunModuleSession(options, audioFd);
      } else {
        status = RunCapture(options, backend.Name(), audioFd);
      }
    }
  }
  std::fflush(stdout);
  if (!trace.Finish(&error)) {
    Fail(error);
    status = status == 0 ? 1 : status;
  }
  if (audioFd >= 0) {
    close(audioFd);
  }
  return status;
}
