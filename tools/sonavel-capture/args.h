// Command-line options of sonavel-capture.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_ARGS_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_ARGS_H_

#include <string>

namespace sonavel_capture {

struct Options {
  bool help = false;
  bool list = false;
  bool quiet = false;
  int device = 0;
  int rate = 0;      // 0: the device's own rate
  int channels = 0;  // 0: the device's own channel count
  double seconds = 5.0;
  int latencyMs = 0;  // 0: the library's default (one device period)
  std::string out = "capture.wav";
  std::string backend = "auto";  // "auto", "sim" or "pulse"
  std::string play;              // WAV file for the simulated speakers; empty: built-in programme
  std::string trace;             // trace file; empty: no trace
};

// Parses argv[1..argc-1]. False with a one-line reason in *error for anything it does not
// accept; *options then holds the defaults and whatever was parsed before the fault.
bool ParseArguments(int argc, const char* const* argv, Options* options, std::string* error);

// The usage text printed by --help.
const char* UsageText();

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_ARGS_H_
