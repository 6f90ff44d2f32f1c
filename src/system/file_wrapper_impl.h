// FileWrapper over a stdio stream, guarded by a reader/writer lock.
#ifndef SONAVEL_SYSTEM_FILE_WRAPPER_IMPL_H_
#define SONAVEL_SYSTEM_FILE_WRAPPER_IMPL_H_

#include <cstdio>
#include <memory>

#include "system/file_wrapper.h"
#include "system/rw_lock_wrapper.h"

namespace sonavel {

class FileWrapperImpl : public FileWrapper {
 public:
  FileWrapperImpl();
  ~FileWrapperImpl() override;

  // False when the lock could not be made (out of memory): the object is then unusable.
  bool HasLock() const { return lock_ != nullptr; }
  FileWrapperImpl(const FileWrapperImpl&) = delete;
  FileWrapperImpl& operator=(const FileWrapperImpl&) = delete;

  bool IsOpen() const override;
  int OpenFile(const char* fileName, bool readOnly, bool loop, bool text) override;
  int CloseFile() override;
  int SetMaxFileSize(size_t bytes) override;
  int Flush() override;
  int FileName(char* buffer, size_t size) const override;
  int WriteText(const char* format, ...) override;
  int Rewind() override;
  int Read(void* buffer, int length) override;
  bool Write(const void* buffer, int length) override;

 private:
  void CloseLocked();

  std::unique_ptr<RWLockWrapper> lock_;
  FILE* file_ = nullptr;
  bool open_ = false;
  bool looping_ = false;
  bool readOnly_ = false;
  size_t maxSizeInBytes_ = 0;
  size_t sizeInBytes_ = 0;
  char fileName_[kMaxFileNameSize] = {};
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_FILE_WRAPPER_IMPL_H_
