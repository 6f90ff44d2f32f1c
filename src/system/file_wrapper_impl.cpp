/*
 * Guards one stdio stream with a reader-writer lock: the open flag and name are read under the
 * shared lock, while work on the stream or its settings takes it exclusively. OpenFile puts a
 * stream in place, and CloseLocked drops it on request, after a failed write, or after a short
 * read without looping. sizeInBytes_ counts what Write has stored, for the size limit.
 */
#include "system/file_wrapper_impl.h"

#include <cstdarg>
#include <cstring>
#include <new>

namespace sonavel {
namespace {

// Releases the lock on every path out of a method, early returns included.
class ExclusiveScope {
 public:
  explicit ExclusiveScope(RWLockWrapper* lock) : lock_(lock) { lock_->LockExclusive(); }
  ~ExclusiveScope() { lock_->UnlockExclusive(); }
  ExclusiveScope(const ExclusiveScope&) = delete;
  ExclusiveScope& operator=(const ExclusiveScope&) = delete;

 private:
  RWLockWrapper* lock_;
};

class SharedScope {
 public:
  explicit SharedScope(RWLockWrapper* lock) : lock_(lock) { lock_->LockShared(); }
  ~SharedScope() { lock_->UnlockShared(); }
  SharedScope(const SharedScope&) = delete;
  SharedScope& operator=(const SharedScope&) = delete;

 private:
  RWLockWrapper* lock_;
};

}  // namespace

FileWrapperImpl::FileWrapperImpl() : lock_(NewRWLock()) {}

FileWrapperImpl::~FileWrapperImpl() {
  if (file_ != nullptr) {
    fclose(file_);
  }
}

bool FileWrapperImpl::IsOpen() const {
  SharedScope scope(lock_.get());
  return open_;
}

int FileWrapperImpl::OpenFile(const char* fileName, bool readOnly, bool loop, bool text) {
  if (fileName == nullptr) {
    return -1;
  }
  // A result equal to the limit means no terminator was found in range, so the longest name
  // accepted is 1023 bytes.
  const size_t length = strnlen(fileName, kMaxFileNameSize);
  if (length == 0 || length >= kMaxFileNameSize) {
    return -1;
  }
  ExclusiveScope scope(lock_.get());
  // Text and binary streams are the same here; the names keep the intent readable.
  const char* mode = readOnly ? (text ? "r" : "rb") : (text ? "w" : "wb");
  // Opened before the old stream is closed, so a failed open leaves the current file in use.
  FILE* file = fopen(fileName, mode);
  if (file == nullptr) {
    return -1;
  }
  if (file_ != nullptr) {
    fclose(file_);
  }
  memset(fileName_, 0, sizeof(fileName_));
  memcpy(fileName_, fileName, length);
  file_ = file;
  readOnly_ = readOnly;
  looping_ = loop;
  open_ = true;
  return 0;
}

// The caller holds the exclusive lock. A second call finds file_ null and closes nothing.
void FileWrapperImpl::CloseLocked() {
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
  memset(fileName_, 0, sizeof(fileName_));
  open_ = false;
}

int FileWrapperImpl::CloseFile() {
  ExclusiveScope scope(lock_.get());
  CloseLocked();
  return 0;
}

int FileWrapperImpl::SetMaxFileSize(size_t bytes) {
  ExclusiveScope scope(lock_.get());
  maxSizeInBytes_ = bytes;
  return 0;
}

int FileWrapperImpl::Flush() {
  ExclusiveScope scope(lock_.get());
  if (file_ == nullptr) {
    return -1;
  }
  return fflush(file_);
}

int FileWrapperImpl::FileName(char* buffer, size_t size) const {
  SharedScope scope(lock_.get());
  if (buffer == nullptr || size == 0) {
    return -1;
  }
  const size_t length = strnlen(fileName_, kMaxFileNameSize);
  if (length == 0 || length >= kMaxFileNameSize) {
    return -1;
  }
  // A small buffer gets a shortened name and still 0: for length 10 and size 4, 3 bytes are copied
  // and the terminator goes at index 3.
  const size_t copied = length < size ? length : size - 1;
  memcpy(buffer, fileName_, copied);
  buffer[copied] = '\0';
  return 0;
}

int FileWrapperImpl::WriteText(const char* format, ...) {
  if (format == nullptr) {
    return -1;
  }
  ExclusiveScope scope(lock_.get());
  if (file_ == nullptr || readOnly_) {
    return -1;
  }
  va_list args;
  va_start(args, format);
  const int written = vfprintf(file_, format, args);
  va_end(args);
  if (written < 0) {
    CloseLocked();
    return -1;
  }
  return written;
}

int FileWrapperImpl::Rewind() {
  ExclusiveScope scope(lock_.get());
  // A file opened for reading rewinds only if it was opened with loop. A written one may do so
  // while open, and its count toward the limit restarts.
  if ((looping_ || !readOnly_) && file_ != nullptr) {
    sizeInBytes_ = 0;
    return fseek(file_, 0, SEEK_SET);
  }
  return -1;
}

int FileWrapperImpl::Read(void* buffer, int length) {
  if (buffer == nullptr || length < 0) {
    return -1;
  }
  ExclusiveScope scope(lock_.get());
  if (file_ == nullptr) {
    return -1;
  }
  const size_t read = fread(buffer, 1, static_cast<size_t>(length), file_);
  // A short count means end of file or an error. A looping file stays open so that the caller can
  // Rewind and read on.
  if (read != static_cast<size_t>(length) && !looping_) {
    CloseLocked();
  }
  return static_cast<int>(read);
}

bool FileWrapperImpl::Write(const void* buffer, int length) {
  if (buffer == nullptr || length < 0) {
    return false;
  }
  ExclusiveScope scope(lock_.get());
  if (file_ == nullptr || readOnly_) {
    return false;
  }
  const size_t bytes = static_cast<size_t>(length);
  // Refuses the whole block instead of writing part of it: with a limit of 100 and 90 stored, 10
  // bytes still fit but 11 are turned away. The file stays open.
  if (maxSizeInBytes_ > 0 && sizeInBytes_ + bytes > maxSizeInBytes_) {
    fflush(file_);
    return false;
  }
  // Answered here because fwrite would return 0, which below counts as a failure and closes the
  // file.
  if (bytes == 0) {
    return true;
  }
  const size_t written = fwrite(buffer, 1, bytes, file_);
  if (written == 0) {
    CloseLocked();
    return false;
  }
  sizeInBytes_ += written;
  // A partial write lost data: the caller has to know.
  return written == bytes;
}

FileWrapper* NewFileWrapper() {
  FileWrapperImpl* file = new (std::nothrow) FileWrapperImpl();
  if (file != nullptr && !file->HasLock()) {
    // Every method takes the lock: a wrapper without one would crash at its first call.
    delete file;
    return nullptr;
  }
  return file;
}

}  // namespace sonavel
