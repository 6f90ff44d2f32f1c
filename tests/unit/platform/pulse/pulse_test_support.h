// Helpers of the tests that run against the private sound server started by
// scripts/private-sound-server.sh: shell commands (pactl, paplay), WAV files, tone analysis.
#ifndef SONAVEL_TESTS_UNIT_PLATFORM_PULSE_PULSE_TEST_SUPPORT_H_
#define SONAVEL_TESTS_UNIT_PLATFORM_PULSE_PULSE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/com_ref.h"
#include "support/eventually.h"

namespace sonavel::test::pulse {

// Tests that play, unload modules or kill the server run only on the private server, never on
// somebody's desktop.
inline bool OnPrivateServer() {
  const char* kind = std::getenv("SONAVEL_PRIVATE_SOUND_SERVER");
  return kind != nullptr && *kind != '\0';
}

#define SONAVEL_REQUIRE_PRIVATE_SOUND_SERVER()                                           \
  do {                                                                                   \
    if (!::sonavel::test::pulse::OnPrivateServer()) {                                    \
      GTEST_SKIP() << "needs the private sound server: scripts/private-sound-server.sh " \
                      "pulseaudio -- ctest -L pulse";                                    \
    }                                                                                    \
  } while (false)

inline std::string ServerKind() {
  const char* kind = std::getenv("SONAVEL_PRIVATE_SOUND_SERVER");
  return kind != nullptr ? kind : "";
}

// Runs a shell command; its standard output, and its exit status in *status.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) {
      *status = -1;
    }
    return output;
  }
  char buffer[4096];
  size_t read;
  while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, read);
  }
  const int result = pclose(pipe);
  if (status != nullptr) {
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  }
  return output;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) {
    fields.push_back(field);
  }
  return fields;
}

// `pactl list short sinks|sources`: the names in the server's order.
inline std::vector<std::string> PactlNames(const std::string& what) {
  std::vector<std::string> names;
  for (const std::string& line : Lines(Shell("pactl list short " + what))) {
    const std::vector<std::string> fields = Fields(line);
    if (fields.size() >= 2) {
      names.push_back(fields[1]);
    }
  }
  return names;
}

inline std::string PactlInfoField(const std::string& field) {
  for (const std::string& line : Lines(Shell("pactl info"))) {
    const std::string prefix = field + ": ";
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return line.substr(prefix.size());
    }
  }
  return {};
}

// A null sink of its own for a test that removes it; unloaded by the destructor if still there.
class TemporarySink {
 public:
  explicit TemporarySink(const std::string& name, int rate = 48000) : name_(name) {
    module_ = Shell("pactl load-module module-null-sink sink_name=" + name + " rate=" +
                    std::to_string(rate) + " sink_properties=device.description=" + name);
    while (!module_.empty() && (module_.back() == '\n' || module_.back() == ' ')) {
      module_.pop_back();
    }
    // Some servers load the module first and add its sink a moment later.
    if (!module_.empty()) {
      Eventually(
          [&] {
            const std::vector<std::string> sinks = PactlNames("sinks");
            return std::find(sinks.begin(), sinks.end(), name) != sinks.end();
          },
          10000);
    }
  }
  ~TemporarySink() { Unload(); }
  bool loaded() const { return !module_.empty(); }
  const std::string& name() const { return name_; }
  void Unload() {
    if (!module_.empty()) {
      Shell("pactl unload-module " + module_);
      module_.clear();
    }
  }

 private:
  std::string name_;
  std::string module_;
};

// Restarts a server a test killed (scripts/private-sound-server.sh kill|start).
inline bool ControlServer(const std::string& command) {
  const char* control = std::getenv("SONAVEL_SOUND_SERVER_CONTROL");
  if (control == nullptr) {
    return false;
  }
  int status = 0;
  Shell(std::string("'") + control + "' " + command, &status);
  return status == 0;
}

// A 16-bit PCM WAV file of a sine tone on every channel.
inline std::string WriteToneWav(const std::string& name, double frequency, double amplitude,
                                int rate, int channels, double seconds) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name + "-" +
                           std::to_string(::getpid()) + ".wav";
  const auto frames = static_cast<uint32_t>(seconds * rate);
  std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    const double value = amplitude * std::sin(2.0 * M_PI * frequency * i / rate);
    for (int c = 0; c < channels; ++c) {
      samples[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(std::lround(value * 32767.0));
    }
  }
  std::ofstream out(path, std::ios::binary);
  auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(static_cast<uint16_t>(channels));
  put32(static_cast<uint32_t>(rate));
  put32(static_cast<uint32_t>(rate * channels * 2));
  put16(static_cast<uint16_t>(channels * 2));
  put16(16);
  out.write("data", 4);
  put32(dataBytes);
  out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
  return path;
}

// Frequency and RMS level of one channel of interleaved 16-bit samples.
struct ToneMeasure {
  double frequency = 0.0;
  double rmsDbfs = -200.0;
};

inline ToneMeasure MeasureTone(const std::vector<int16_t>& interleaved, int channels, int channel,
                               int rate) {
  ToneMeasure measure;
  const size_t frames = interleaved.size() / channels;
  if (frames < 2) {
    return measure;
  }
  double sumSquares = 0.0;
  double firstCrossing = -1.0;
  double lastCrossing = -1.0;
  int crossings = 0;
  double previous = interleaved[channel];
  for (size_t i = 0; i < frames; ++i) {
    const double x = interleaved[i * channels + channel];
    sumSquares += x * x;
    if (i > 0 && previous < 0.0 && x >= 0.0) {
      // Rising zero crossing, placed between the two samples.
      const double at = (i - 1) + (-previous) / (x - previous);
      if (firstCrossing < 0.0) {
        firstCrossing = at;
      }
      lastCrossing = at;
      ++crossings;
    }
    previous = x;
  }
  if (crossings >= 2) {
    measure.frequency = (crossings - 1) * rate / (lastCrossing - firstCrossing);
  }
  const double rms = std::sqrt(sumSquares / frames) / 32768.0;
  measure.rmsDbfs = rms > 0.0 ? 20.0 * std::log10(rms) : -200.0;
  return measure;
}

// The RMS level in dBFS of a sine of the given peak amplitude (0..1 of full scale).
inline double SineRmsDbfs(double amplitude) {
  return 20.0 * std::log10(amplitude * 32767.0 / 32768.0 / std::sqrt(2.0));
}

// The first frame (of interleaved samples) whose magnitude exceeds `threshold`, or npos.
inline size_t FirstLoudFrame(const std::vector<int16_t>& interleaved, int channels, int threshold) {
  for (size_t i = 0; i < interleaved.size(); ++i) {
    if (std::abs(interleaved[i]) > threshold) {
      return i / channels;
    }
  }
  return std::string::npos;
}

inline std::vector<int16_t> Slice(const std::vector<int16_t>& interleaved, int channels,
                                  size_t firstFrame, size_t frames) {
  const size_t begin = std::min(interleaved.size(), firstFrame * channels);
  const size_t end = std::min(interleaved.size(), begin + frames * channels);
  return std::vector<int16_t>(interleaved.begin() + begin, interleaved.begin() + end);
}

}  // namespace sonavel::test::pulse

#endif  // SONAVEL_TESTS_UNIT_PLATFORM_PULSE_PULSE_TEST_SUPPORT_H_
