// Scoped holders for platform resources a device thread takes: whatever path the thread leaves
// by, the handle is closed and COM is uninitialised.
#ifndef SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_SCOPED_PLATFORM_H_
#define SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_SCOPED_PLATFORM_H_

#include "platform/core_audio/core_audio.h"
#include "platform/kernel/kernel.h"

namespace sonavel {

// A kernel handle, closed at scope exit (null is fine).
class ScopedHandle {
 public:
  explicit ScopedHandle(platform::HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() {
    if (handle_ != nullptr) {
      platform::CloseHandle(handle_);
    }
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  platform::HANDLE get() const { return handle_; }

 private:
  const platform::HANDLE handle_;
};

// COM on the calling thread, initialised at construction and uninitialised at scope exit when
// the initialisation succeeded.
class ScopedComInitialization {
 public:
  explicit ScopedComInitialization(platform::DWORD mode)
      : result_(platform::CoInitializeEx(nullptr, mode)) {}
  ~ScopedComInitialization() {
    if (Succeeded()) {
      platform::CoUninitialize();
    }
  }
  ScopedComInitialization(const ScopedComInitialization&) = delete;
  ScopedComInitialization& operator=(const ScopedComInitialization&) = delete;

  bool Succeeded() const { return result_ >= 0; }  // S_OK, or S_FALSE: already initialised

 private:
  const platform::HRESULT result_;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_SCOPED_PLATFORM_H_
