// Thread-safe wrapper over one buffered file, with an optional size limit and looping reads.
#ifndef SONAVEL_SYSTEM_FILE_WRAPPER_H_
#define SONAVEL_SYSTEM_FILE_WRAPPER_H_

#include <cstddef>
#include <cstdint>

namespace sonavel {

class InStream {
 public:
  // Bytes read, or -1.
  virtual int Read(void* buffer, int length) = 0;
  virtual int Rewind() { return -1; }
  virtual ~InStream() = default;
};

class OutStream {
 public:
  virtual bool Write(const void* buffer, int length) = 0;
  virtual int Rewind() { return -1; }
  virtual ~OutStream() = default;
};

class FileWrapper : public InStream, public OutStream {
 public:
  static constexpr size_t kMaxFileNameSize = 1024;

  ~FileWrapper() override = default;
  virtual bool IsOpen() const = 0;
  // name is UTF-8. Writing truncates. 0 on success, -1 on failure.
  virtual int OpenFile(const char* fileName, bool readOnly, bool loop = false,
                       bool text = false) = 0;
  virtual int CloseFile() = 0;
  // 0 means no limit.
  virtual int SetMaxFileSize(size_t bytes) = 0;
  virtual int Flush() = 0;
  virtual int FileName(char* buffer, size_t size) const = 0;
  virtual int WriteText(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  int Rewind() override = 0;
};

FileWrapper* NewFileWrapper();

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_FILE_WRAPPER_H_
