#include "sonavel-capture/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sonavel-capture/file_io.h"

namespace sonavel_capture {

TraceFile::~TraceFile() {
  std::string ignored;
  Finish(&ignored);
}

bool TraceFile::Start(const std::string& path, std::string* error) {
  path_ = path;
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenPrivate, 0644);
  if (fd_ < 0) {
    *error = "cannot write the trace to " + path + ": " + std::strerror(errno);
    return false;
  }
  sonavel::CreateTraceInstance();
  sonavel::SetTraceLevelFilter(sonavel::kTraceAll);
  sonavel::SetTraceCallback(this);
  return true;
}

void TraceFile::OnTraceLine(sonavel::TraceLevel /*level*/, const char* text, int length) {
  if (writeErrno_.load(std::memory_order_relaxed) != 0 || length <= 0) {
    return;
  }
  // Lines come with their terminator; the file gets exactly one newline per line.
  size_t size = static_cast<size_t>(length);
  while (size > 0 && (text[size - 1] == '\0' || text[size - 1] == '\n')) {
    --size;
  }
  char line[sonavel::kTraceMaxMessageSize + 256];
  size = size < sizeof(line) - 1 ? size : sizeof(line) - 1;
  std::memcpy(line, text, size);
  line[size++] = '\n';
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd_, line + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      writeErrno_.store(n == 0 ? EIO : errno, std::memory_order_relaxed);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

bool TraceFile::Finish(std::string* error) {
  if (fd_ < 0) {
    return true;
  }
  // The last reference writes what is still queued; should the library hold one of its own,
  // the callback is detached so that no line comes after the file is closed.
  sonavel::ReleaseTraceInstance();
  if (sonavel::GetTraceInstance() != nullptr) {
    sonavel::SetTraceCallback(nullptr);
    sonavel::ReleaseTraceInstance();
  }
  int failure = writeErrno_.load();
  if (close(fd_) != 0 && failure == 0) {
    failure = errno;
  }
  fd_ = -1;
  if (failure != 0) {
    *error = "cannot write the trace to " + path_ + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

}  // namespace sonavel_capture
