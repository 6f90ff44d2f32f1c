#include "sonavel-capture/args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace sonavel_capture {
namespace {

// WAV files of 16-bit PCM end at 4 GiB; a day of capture is far below that at common rates and
// far beyond what anyone asks of this tool.
constexpr double kMaxSeconds = 24 * 3600;

bool ParseInt(const std::string& text, long min, long max, int* value) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

bool ParseSeconds(const std::string& text, double* value) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed <= 0 || parsed > kMaxSeconds) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

const char* UsageText() {
  return "usage: sonavel-capture --list\n"
         "       sonavel-capture [--device N] [--rate HZ] [--channels N] [--seconds S]\n"
         "                       [--out FILE.wav] [--backend sim|pulse] [--play FILE.wav]\n"
         "                       [--latency-ms MS] [--trace FILE] [--quiet]\n"
         "\n"
         "Captures what an output device plays (loopback) into a 16-bit PCM WAV file.\n"
         "\n"
         "  --list          list the output devices (index, name, id) and exit\n"
         "  --device N      output device to capture, by index in --list (default 0)\n"
         "  --rate HZ       sample rate of the file (default: the device's own)\n"
         "  --channels N    1 or 2 (default: the device's own)\n"
         "  --seconds S     length of the capture (default 5); Ctrl-C stops earlier\n"
         "  --out FILE.wav  output file (default capture.wav)\n"
         "  --backend B     sim (simulated engine) or pulse (PulseAudio/PipeWire); default:\n"
         "                  pulse when a sound server answers, sim otherwise\n"
         "  --play FILE.wav what the simulated speakers play, looped (sim only; default: a\n"
         "                  built-in programme of tones and a sweep)\n"
         "  --latency-ms MS the capture's latency, up to 500 ms (default 0: one device period,\n"
         "                  about 10 ms); a longer one wakes the machine less and costs less CPU\n"
         "  --trace FILE    write the library's trace lines, all levels, to FILE\n"
         "  --quiet         no progress line (it shows only when stderr is a terminal)\n"
         "  --help          this text\n";
}

bool ParseArguments(int argc, const char* const* argv, Options* options, std::string* error) {
  *options = Options();
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool hasValue = false;
    const size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    const bool isFlag = name == "--help" || name == "-h" || name == "--list" || name == "--quiet";
    if (isFlag) {
      if (hasValue) {
        *error = name + " takes no value";
        return false;
      }
      if (name == "--list") {
        options->list = true;
      } else if (name == "--quiet") {
        options->quiet = true;
      } else {
        options->help = true;
      }
      continue;
    }
    const bool takesValue = name == "--device" || name == "--rate" || name == "--channels" ||
                            name == "--seconds" || name == "--out" || name == "--backend" ||
                            name == "--play" || name == "--trace" || name == "--latency-ms";
    if (!takesValue) {
      *error =
          name.rfind("-", 0) == 0 ? "unknown option " + name : "unexpected argument '" + name + "'";
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    bool valid = true;
    std::string expected;
    if (name == "--device") {
      valid = ParseInt(value, 0, 32767, &options->device);
      expected = "a device index (0, 1, ...)";
    } else if (name == "--rate") {
      valid = ParseInt(value, 1, 10000000, &options->rate);
      expected = "a sample rate in Hz";
    } else if (name == "--channels") {
      valid = ParseInt(value, 1, 2, &options->channels);
      expected = "1 or 2";
    } else if (name == "--seconds") {
      valid = ParseSeconds(value, &options->seconds);
      expected = "a positive number of seconds, at most 86400";
    } else if (name == "--latency-ms") {
      valid = ParseInt(value, 0, 500, &options->latencyMs);
      expected = "0 (the default) up to 500 milliseconds";
    } else if (name == "--backend") {
      valid = value == "sim" || value == "pulse" || value == "auto";
      options->backend = value;
      expected = "sim, pulse or auto";
    } else {
      valid = !value.empty();
      expected = "a file name";
      if (name == "--out") {
        options->out = value;
      } else if (name == "--play") {
        options->play = value;
      } else {
        options->trace = value;
      }
    }
    if (!valid) {
      *error = name + " '" + value + "': expected " + expected;
      return false;
    }
  }
  return true;
}

}  // namespace sonavel_capture
