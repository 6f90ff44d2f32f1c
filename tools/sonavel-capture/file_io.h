// File descriptor calls the WAV reader, writer and player share, in one form for both
// platforms: open flags, and reads and writes at an offset.
#ifndef SONAVEL_CAPTURE_FILE_IO_H_
#define SONAVEL_CAPTURE_FILE_IO_H_

#include <fcntl.h>

#include <cstddef>
#include <cstdint>

namespace sonavel_capture {

// Not inherited by child processes; no controlling terminal; no wait on opening a fifo; and,
// on Windows, binary mode (the C runtime's text mode would rewrite the samples' 0x0A bytes).
#ifdef _WIN32
constexpr int kOpenPrivate = O_NOINHERIT | O_BINARY;
constexpr int kOpenNonBlocking = 0;
#else
constexpr int kOpenPrivate = O_CLOEXEC | O_NOCTTY;
constexpr int kOpenNonBlocking = O_NONBLOCK;
#endif

// Reads up to `bytes` at `offset` without using the descriptor's position, so that several
// readers may share it: what was read (0 at the end), or -1 with errno set.
long long ReadAtOffset(int fd, void* buffer, size_t bytes, uint64_t offset);

// Writes up to `count` bytes at `offset` and leaves the descriptor's position where it was:
// what was written, or -1 with errno set.
long long WriteAtOffset(int fd, const void* bytes, size_t count, uint64_t offset);

// Whether writes to the descriptor go to the end of the file whatever the offset (O_APPEND).
bool AppendsOnly(int fd);

}  // namespace sonavel_capture

#endif  // SONAVEL_CAPTURE_FILE_IO_H_
