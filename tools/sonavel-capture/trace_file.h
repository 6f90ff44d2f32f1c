// --trace: the library's trace lines, all levels, into a file the tool writes itself, so that a
// write error (a full disk, /dev/full) is seen and reported rather than lost.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_TRACE_FILE_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_TRACE_FILE_H_

#include <atomic>
#include <string>

#include "system/trace.h"

namespace sonavel_capture {

class TraceFile final : public sonavel::TraceCallback {
 public:
  TraceFile() = default;
  ~TraceFile() override;  // Finish, if not called
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Creates (or truncates) the file and starts the trace. False with one line in *error.
  bool Start(const std::string& path, std::string* error);
  // Ends the trace (what is queued is written first) and closes the file. False with one line
  // in *error when a line could not be written.
  bool Finish(std::string* error);

  void OnTraceLine(sonavel::TraceLevel level, const char* text, int length) override;

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<int> writeErrno_{0};  // the first write error, set on the trace writer's thread
};

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_TRACE_FILE_H_
