// Finds trace lines by level tag, module field and exact message.
#ifndef SONAVEL_TESTS_SUPPORT_TRACE_LINES_H_
#define SONAVEL_TESTS_SUPPORT_TRACE_LINES_H_

#include <string>

#include "support/trace_capture.h"

namespace sonavel {
namespace test {

constexpr const char* kStateInfo = "STATEINFO ; ";
constexpr const char* kWarning = "WARNING   ; ";
constexpr const char* kError = "ERROR     ; ";
constexpr const char* kCritical = "CRITICAL  ; ";
constexpr const char* kMemory = "MEMORY    ; ";
constexpr const char* kStream = "STREAM    ; ";
constexpr const char* kDebugInfo = "DEBUGINFO ; ";

// The module field of the audio device module with id 0, and with id -1.
constexpr const char* kAudioDevice0 = "AUDIO DEVICE:    0     0;";
constexpr const char* kAudioDeviceNoId = "AUDIO DEVICE:         -1;";
constexpr const char* kUtility0 = "     UTILITY:    0     0;";

// Number of lines with the level tag, the module field and exactly this message.
inline int CountLines(TraceCapture& trace, const std::string& tag, const std::string& module,
                      const std::string& message) {
  const std::string ending = "; " + message;
  int count = 0;
  for (const std::string& line : trace.Lines()) {
    if (line.compare(0, tag.size(), tag) == 0 && line.find(module) != std::string::npos &&
        line.size() >= ending.size() &&
        line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
      ++count;
    }
  }
  return count;
}

inline bool HasLine(TraceCapture& trace, const std::string& tag, const std::string& module,
                    const std::string& message) {
  return CountLines(trace, tag, module, message) > 0;
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_TRACE_LINES_H_
