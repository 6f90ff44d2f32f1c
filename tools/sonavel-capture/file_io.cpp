#include "sonavel-capture/file_io.h"

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sonavel_capture {

#ifdef _WIN32

namespace {

// One call moves at most this much, which fits the system's 32-bit counts.
constexpr size_t kLargestTransfer = 1u << 30;

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

HANDLE HandleOf(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
  }
  return handle;
}

}  // namespace

long long ReadAtOffset(int fd, void* buffer, size_t bytes, uint64_t offset) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return -1;
  }
  // Positional: the offset comes with the call. (The handle's own position moves too, which
  // no reader here relies on.)
  OVERLAPPED at = At(offset);
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(bytes < kLargestTransfer ? bytes : kLargestTransfer);
  if (!::ReadFile(handle, buffer, want, &done, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      return 0;
    }
    errno = EIO;
    return -1;
  }
  return done;
}

long long WriteAtOffset(int fd, const void* bytes, size_t count, uint64_t offset) {
  const HANDLE handle = HandleOf(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return -1;
  }
  // A positional write moves the handle's position, which the writer's sequential writes use:
  // put it back afterwards.
  LARGE_INTEGER position = {};
  const LARGE_INTEGER zero = {};
  if (!::SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) {
    errno = EIO;
    return -1;
  }
  OVERLAPPED at = At(offset);
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(count < kLargestTransfer ? count : kLargestTransfer);
  const BOOL written = ::WriteFile(handle, bytes, want, &done, &at);
  const BOOL restored = ::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
  if (!written || !restored) {
    errno = EIO;
    return -1;
  }
  return done;
}

bool AppendsOnly(int /*fd*/) {
  // The C runtime keeps its append flag to itself; the tool opens its files without it.
  return false;
}

#else

long long ReadAtOffset(int fd, void* buffer, size_t bytes, uint64_t offset) {
  return pread(fd, buffer, bytes, static_cast<off_t>(offset));
}

long long WriteAtOffset(int fd, const void* bytes, size_t count, uint64_t offset) {
  return pwrite(fd, bytes, count, static_cast<off_t>(offset));
}

bool AppendsOnly(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags == -1 || (flags & O_APPEND) != 0;
}

#endif

}  // namespace sonavel_capture
