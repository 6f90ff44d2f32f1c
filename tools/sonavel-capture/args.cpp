/*
 * Turns the command line into an Options value or one line of error text. ParseArguments walks the
 * arguments once, storing each option as it is met, and only then checks which options go
 * together, so their order on the command line does not matter. ParseInt and ParseSeconds hold
 * numbers to their ranges and leave the target untouched on failure. Option names and ranges are
 * written out again in UsageText and in the error texts, so a change to one has to be made in the
 * others.
 */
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
// The rates the library converts to.
constexpr long kMinRate = 1000;
// Declared long because ParseInt compares before it narrows to int; any limit set here must still
// fit in an int.
constexpr long kMaxRate = 384000;

// Accepts a whole decimal number from min to max, both included. Base 10 is fixed, so "010" is ten
// and "0x10" is refused at the 'x'. The final cast loses nothing as long as callers pass limits
// that fit in an int.
bool ParseInt(const std::string& text, long min, long max, int* value) {
  // strtol reads empty text as 0 with `end` at the terminator, so without this test an empty value
  // would pass wherever 0 is in range.
  if (text.empty()) {
    return false;
  }
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // Text left over after the digits is refused: "48k" stops at 'k'. With no digits at all, `end`
  // stays at the start and the same test catches it.
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) {
    return false;
  }
  *value = static_cast<int>(parsed);
  return true;
}

// Fractions are allowed, so "0.5" is half a second, and 86400 is the largest value taken. Empty
// text is refused first for the same reason as in ParseInt: strtod would give 0, which means no
// time limit.
bool ParseSeconds(const std::string& text, double* value) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // The finiteness test is needed because strtod also reads "nan", and both range comparisons are
  // false for it. A value such as "1e999" already fails through errno.
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < 0 || parsed > kMaxSeconds) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

// Adjacent literals join into one string with static storage, so the caller must not free it, and
// each line has to carry its own newline.
const char* UsageText() {
  return "usage: sonavel-capture --list|--apps [--backend B]\n"
         "       sonavel-capture [--device D] [--rate HZ] [--channels N] [--seconds S]\n"
         "                       [--out FILE.wav|-] [--raw] [--backend sim|pulse|auto]\n"
         "                       [--play FILE.wav] [--trace FILE] [--quiet]\n"
         "                       [--continuous] [--timestamps] [--latency-ms MS]\n"
         "                       [--converter sinc|soxr]\n"
         "                       [--app NAME|PID [--app-end stop|pause]]\n"
         "       sonavel-capture [--layer core|wave] [--mic N] [--render N --play FILE.wav]\n"
         "                       [--seconds S] [--out FILE.wav] [--backend B]\n"
         "       sonavel-capture --mic N --aec --speaker M [--seconds S] [--out FILE.wav]\n"
         "\n"
         "Captures what an output device plays (loopback) into a 16-bit PCM WAV file.\n"
         "\n"
         "  --list          list the output devices (index, name, id; * marks the default)\n"
         "  --apps          list the applications playing (index, pid, name, device)\n"
         "  --app A         capture only what application A plays (its process id, its name\n"
         "                  or a part of its name, see --apps) instead of a whole device\n"
         "  --app-end E     when that application stops playing: stop (end the capture, the\n"
         "                  default) or pause (wait for it to play again)\n"
         "  --device D      output device to capture: its index in --list, its id, its name\n"
         "                  or a part of a name or id that only one device has (default: the\n"
         "                  system's default output device)\n"
         "  --rate HZ       sample rate of the recording, 1000..384000 (default: the device's)\n"
         "  --channels N    1 or 2 (default: the device's own)\n"
         "  --seconds S     length of the capture; 0 records until Ctrl-C (default 5, or until\n"
         "                  Ctrl-C with --out -); Ctrl-C always leaves a complete file\n"
         "  --out FILE.wav  output file (default capture.wav); - writes to standard output, a\n"
         "                  WAV header with an unknown length followed by the samples, for\n"
         "                  pipes into sox, ffmpeg or a recogniser\n"
         "  --raw           headerless PCM (signed 16-bit little-endian, interleaved)\n"
         "  --backend B     sim (simulated engine), pulse (PulseAudio/PipeWire) or auto: pulse\n"
         "                  when a sound server answers, sim otherwise (said on stderr);\n"
         "                  default auto, or SONAVEL_AUDIO_BACKEND when it is set\n"
         "  --play FILE.wav what the simulated speakers play, looped (sim only; 16-bit PCM,\n"
         "                  1000..384000 Hz, 1..8 channels; default: a built-in programme of\n"
         "                  tones and a sweep)\n"
         "  --trace FILE    write the library's trace lines, all levels, to FILE\n"
         "  --quiet         no progress line (it shows only when stderr is a terminal)\n"
         "  --continuous    a continuous time line: silence is recorded while the device\n"
         "                  plays nothing (it then sends no data), so the file keeps the\n"
         "                  device's time, pauses included\n"
         "  --timestamps    ask for each block's capture time and position; the summary\n"
         "                  says when the first block was captured and whether the\n"
         "                  positions ran without a gap\n"
         "  --latency-ms MS the capture's latency, up to 500 ms (default 0: one device period,\n"
         "                  about 10 ms); a longer one wakes the machine less and costs less CPU\n"
         "  --converter C   the sample-rate converter, for a --rate the device does not deliver:\n"
         "                  sinc (libsamplerate's fastest sinc, the default) or soxr (libsoxr:\n"
         "                  about a tenth of the CPU; the capture starts with more silence,\n"
         "                  15 ms from 48 to 16 kHz)\n"
         "  --layer L       core (Core Audio; the library falls back to the waveform device\n"
         "                  where the system has none, e.g. with SONAVEL_CORE_AUDIO=off) or\n"
         "                  wave (the waveform device, which has no loopback capture); with\n"
         "                  --list, wave lists the waveform devices\n"
         "  --mic N         record input device N through the module into --out (48 kHz with\n"
         "                  the waveform device)\n"
         "                  (on the simulated engine the microphone hears output device 0, or\n"
         "                  --speaker M, through a simulated room)\n"
         "  --aec           with --mic: remove the echo of what output device --speaker M plays\n"
         "                  (16 kHz mono, Core Audio layer)\n"
         "  --speaker M     with --aec: the output device (its index in --list)\n"
         "  --render N      play --play FILE.wav on output device N through the module's render\n"
         "                  stream (the file's rate must be the device's: 48000 Hz for wave)\n"
         "  --help          this text\n"
         "\n"
         "The summary goes to standard output, or to standard error with --out -; errors are\n"
         "one line on standard error. Should writing the recording fail (disk full), the\n"
         "file is cut to the frames written and its header made to match, so it stays a\n"
         "valid WAV file; if even that fails, the file is removed.\n"
         "Exit status: 0 done, 1 failed, 2 bad arguments.\n";
}

// Returns false with *error set at the first problem, and leaves *error alone on success. *options
// is reset first, so nothing survives from an earlier call, but after a failure it may be partly
// filled and must not be used. When an option that takes a value is repeated, the last one wins.
bool ParseArguments(int argc, const char* const* argv, Options* options, std::string* error) {
  *options = Options();
  // Remembers that --seconds was given, because the stored number alone cannot tell an explicit 5
  // from the default of 5.
  bool secondsGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only, so "--out=a=b.wav" gives the name "--out" and the value
    // "a=b.wav". Arguments that do not begin with "--" stay whole and appear whole in the error
    // text.
    const size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }
    // A new flag needs an entry here and a branch below; with an entry alone it would fall into
    // the last branch and ask for help.
    const bool isFlag = name == "--help" || name == "-h" || name == "--list" || name == "--quiet" ||
                        name == "--raw" || name == "--continuous" || name == "--timestamps" ||
                        name == "--apps" || name == "--aec";
    if (isFlag) {
      if (hasValue) {
        *error = name + " takes no value";
        return false;
      }
      if (name == "--list") {
        options->list = true;
      } else if (name == "--apps") {
        options->apps = true;
      } else if (name == "--quiet") {
        options->quiet = true;
      } else if (name == "--raw") {
        options->raw = true;
      } else if (name == "--continuous") {
        options->continuous = true;
      } else if (name == "--timestamps") {
        options->timestamps = true;
      } else if (name == "--aec") {
        options->aec = true;
      } else {
        // Reached by --help and -h. Parsing goes on afterwards, so a bad argument elsewhere still
        // makes the call fail.
        options->help = true;
      }
      continue;
    }
    // Names listed here must also have a branch in the chain below, whose last `else` treats
    // whatever is left as --trace.
    const bool takesValue = name == "--device" || name == "--rate" || name == "--channels" ||
                            name == "--seconds" || name == "--out" || name == "--backend" ||
                            name == "--play" || name == "--trace" || name == "--layer" ||
                            name == "--mic" || name == "--render" || name == "--app" ||
                            name == "--app-end" || name == "--latency-ms" || name == "--speaker" ||
                            name == "--converter";
    // A lone "-" is too short to count as an option and is reported as an unexpected argument; as
    // the value of --out it never gets here.
    if (!takesValue) {
      *error = name.size() > 1 && name[0] == '-' ? "unknown option " + name
                                                 : "unexpected argument '" + name + "'";
      return false;
    }
    // Without '=', the next argument is taken as the value whatever it looks like, which lets
    // "--out -" work but also makes "--app --quiet" look for an application called "--quiet". An
    // empty value from "--out=" counts as given and is refused by the checks below.
    if (!hasValue) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    // Each branch sets `valid` and the wording of what was expected, and a single test after the
    // chain reports the failure. String options are stored before that test, which is why a failed
    // call can leave refused text in *options.
    bool valid = true;
    std::string expected;
    if (name == "--device") {
      valid = !value.empty();
      options->device = value;
      expected = "a device index, id or part of a name (see --list)";
    } else if (name == "--rate") {
      valid = ParseInt(value, kMinRate, kMaxRate, &options->rate);
      expected = "a sample rate of 1000 to 384000 Hz";
    } else if (name == "--channels") {
      valid = ParseInt(value, 1, 2, &options->channels);
      expected = "1 or 2";
    } else if (name == "--seconds") {
      valid = ParseSeconds(value, &options->seconds);
      secondsGiven = true;
      expected = "a number of seconds from 0 (until interrupted) to 86400";
    } else if (name == "--latency-ms") {
      valid = ParseInt(value, 0, 500, &options->latencyMs);
      expected = "0 (the default) up to 500 milliseconds";
    } else if (name == "--converter") {
      valid = value == "sinc" || value == "soxr";
      options->converter = value;
      expected = "sinc or soxr";
    } else if (name == "--layer") {
      valid = value == "core" || value == "wave";
      options->layer = value;
      expected = "core or wave";
    } else if (name == "--speaker") {
      valid = ParseInt(value, 0, 0x7FFF, &options->speaker);
      expected = "an output device index (see --list)";
    } else if (name == "--mic" || name == "--render") {
      // Both options share one range and one error text; only the field written differs.
      valid = ParseInt(value, 0, 0xFFFE, name == "--mic" ? &options->mic : &options->render);
      expected = "a device index (see --list --layer wave)";
    } else if (name == "--app") {
      valid = !value.empty();
      options->app = value;
      expected = "an application's process id or name (see --apps)";
    } else if (name == "--app-end") {
      valid = value == "stop" || value == "pause";
      options->appEndPauses = value == "pause";
      expected = "stop or pause";
    } else if (name == "--backend") {
      valid = value == "sim" || value == "pulse" || value == "auto";
      options->backend = value;
      expected = "sim, pulse or auto";
    } else {
      // The three file options share the test for an empty name; whether the file can be opened is
      // not looked at here.
      valid = !value.empty();
      expected = "a file name";
      if (name == "--out") {
        options->out = value;
      } else if (name == "--play") {
        options->play = value;
      } else {
        options->trace = value;
        // Adds to the empty-name test instead of replacing it, so both an empty name and the
        // standard-output marker are refused.
        valid = valid && value != kStandardOutput;
        expected = "a file name (standard output is not a trace file)";
      }
    }
    // For example, "--channels 3" gives: --channels '3': expected 1 or 2.
    if (!valid) {
      *error = name + " '" + value + "': expected " + expected;
      return false;
    }
  }
  // A negative index means the option was not given, so device 0 counts as given. The first
  // comparison fails when just one of --aec and --speaker is present; the second catches the pair
  // without --mic.
  if (options->aec != (options->speaker >= 0) || (options->aec && options->mic < 0)) {
    *error = "--aec needs --mic N and --speaker M, and --speaker needs --aec";
    return false;
  }
  // Microphone and speaker are known to be present by now, so only options that clash with echo
  // cancelling are left to refuse.
  if (options->aec && (options->render >= 0 || options->layer != "core" ||
                       options->ToStandardOutput() || options->raw)) {
    *error =
        "--aec records the echo-cancelled microphone into a WAV file (Core Audio layer, no "
        "--render, --raw or --out -)";
    return false;
  }
  // Empty text stands for "not given" here, which works because the loop refuses an empty value
  // for either option.
  if (!options->app.empty() && !options->device.empty()) {
    *error =
        "--app and --device exclude each other: an application is captured on the device "
        "it plays on";
    return false;
  }
  if (options->render >= 0 && options->play.empty()) {
    *error = "--render needs --play FILE.wav";
    return false;
  }
  // Has to come before the waveform check below, which lets both --list and module sessions
  // through and so would not notice the two together.
  if (options->ModuleSession() && options->list) {
    *error = "--list lists devices; --mic and --render record and play";
    return false;
  }
  // The wave layer is accepted for listing and for module sessions; a plain "--layer wave" would
  // mean loopback capture and stops here.
  if (!options->ModuleSession() && !options->list && options->layer == "wave") {
    *error = "the waveform device has no loopback capture: use --mic N or --render N";
    return false;
  }
  // Done after the loop because --out may follow --seconds. "--out -" alone gives 0, while
  // "--seconds 5 --out -" keeps its 5.
  if (!secondsGiven && options->ToStandardOutput()) {
    options->seconds = 0;  // a pipe records until its reader or the user ends it
  }
  return true;
}

}  // namespace sonavel_capture
