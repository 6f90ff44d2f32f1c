// Command-line options of sonavel-capture.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_ARGS_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_ARGS_H_

#include <string>

namespace sonavel_capture {

// --out names standard output with this.
constexpr const char* kStandardOutput = "-";

struct Options {
  bool help = false;
  bool list = false;
  bool quiet = false;
  bool raw = false;    // headerless PCM instead of a WAV file
  std::string device;  // index, id or a unique part of the name; empty: the default output
  int rate = 0;        // 0: the device's own rate
  int channels = 0;    // 0: the device's own channel count
  // 0: until interrupted. Unset: 5 s into a file, until interrupted into standard output.
  double seconds = 5.0;
  std::string out = "capture.wav";  // kStandardOutput: standard output
  std::string backend = "auto";     // "auto", "sim" or "pulse"
  std::string play;                // WAV file for the simulated speakers; empty: built-in programme
  std::string trace;               // trace file; empty: no trace
  bool continuous = false;         // a continuous time line: silence where the device sent nothing
  bool timestamps = false;         // ask for block timestamps and check them in the summary
  int latencyMs = 0;               // 0: the library's default (one device period)
  std::string converter = "sinc";  // "sinc" (the library's default) or "soxr"
  // Through the audio device module rather than the loopback capture: "core" (Core Audio,
  // falling back to the waveform device where the system has none) or "wave".
  std::string layer = "core";
  int mic = -1;      // record this input device into --out
  int render = -1;   // play --play on this output device through the render stream
  bool aec = false;  // with --mic: echo-cancelled (16 kHz mono), against --speaker
  int speaker = -1;  // output device whose sound is removed from the microphone

  bool ModuleSession() const { return mic >= 0 || render >= 0; }
  // One application's sound: --apps lists them, --app captures one (its name or pid), and
  // --app-end says what its end does.
  bool apps = false;
  std::string app;
  bool appEndPauses = false;

  bool ToStandardOutput() const { return out == kStandardOutput; }
  bool UntilInterrupted() const { return seconds == 0; }
};

// Parses argv[1..argc-1]. False with a one-line reason in *error for anything it does not
// accept; *options then holds the defaults and whatever was parsed before the fault.
bool ParseArguments(int argc, const char* const* argv, Options* options, std::string* error);

// The usage text printed by --help.
const char* UsageText();

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_ARGS_H_
