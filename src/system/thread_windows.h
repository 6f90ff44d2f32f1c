// ThreadWrapper over a platform thread.
#ifndef SONAVEL_SYSTEM_THREAD_WINDOWS_H_
#define SONAVEL_SYSTEM_THREAD_WINDOWS_H_

#include <atomic>
#include <memory>

#include "platform/kernel/kernel.h"
#include "system/critical_section_wrapper.h"
#include "system/event_wrapper.h"
#include "system/thread_wrapper.h"

namespace sonavel {

class ThreadWindows : public ThreadWrapper {
 public:
  ThreadWindows(ThreadRunFunction function, void* object, ThreadPriority priority,
                const char* name);
  // Waits for a thread that is still running (its run function has been told to stop), so
  // that nothing it uses is freed under it. Never destroy the wrapper from its own thread.
  ~ThreadWindows() override;
  ThreadWindows(const ThreadWindows&) = delete;
  ThreadWindows& operator=(const ThreadWindows&) = delete;

  void RequestStop() override;
  bool Start(unsigned int& id) override;
  bool SetProcessorAffinity(const int* processors, unsigned int count) override;
  // A thread that does not end in time keeps its handle, so that a later Stop or the
  // destructor can still wait for it.
  bool Stop() override;

 private:
  static platform::DWORD WINAPI StartRoutine(void* self);
  void Run();

  const ThreadRunFunction function_;
  void* const object_;
  const ThreadPriority priority_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> dead_{true};
  std::unique_ptr<EventWrapper> startEvent_;
  std::unique_ptr<CriticalSectionWrapper> lock_;      // thread handle and id
  std::unique_ptr<CriticalSectionWrapper> stopLock_;  // one Stop at a time
  platform::HANDLE thread_ = nullptr;
  platform::DWORD threadId_ = 0;
  char name_[kThreadMaxNameLength + 1] = {};
  bool hasName_ = false;
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_THREAD_WINDOWS_H_
