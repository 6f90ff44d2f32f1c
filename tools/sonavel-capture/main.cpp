// sonavel-capture: lists the output devices, or captures what one of them plays into a WAV
// file (see --help).
#include <cstdio>
#include <string>

#include "sonavel-capture/args.h"
#include "sonavel-capture/backend_setup.h"
#include "sonavel-capture/capture.h"
#include "sonavel-capture/device_list.h"
#include "system/trace.h"

namespace {

// The library's trace, all levels, into a file, for as long as the object lives.
class TraceToFile {
 public:
  TraceToFile() = default;
  ~TraceToFile() {
    if (active_) {
      sonavel::ReleaseTraceInstance();  // writes what is still queued
    }
  }
  TraceToFile(const TraceToFile&) = delete;
  TraceToFile& operator=(const TraceToFile&) = delete;

  bool Start(const std::string& path) {
    sonavel::CreateTraceInstance();
    active_ = true;
    sonavel::SetTraceLevelFilter(sonavel::kTraceAll);
    return sonavel::SetTraceFile(path.c_str(), false) == 0;
  }

 private:
  bool active_ = false;
};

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
  TraceToFile trace;
  if (!options.trace.empty() && !trace.Start(options.trace)) {
    std::fprintf(stderr, "sonavel-capture: cannot write the trace to %s\n", options.trace.c_str());
    return 1;
  }
  BackendSetup backend;
  if (!backend.Prepare(options, &error)) {
    std::fprintf(stderr, "sonavel-capture: %s\n", error.c_str());
    return 1;
  }
  return options.list ? ListDevices(backend.Name()) : RunCapture(options, backend.Name());
}
