// Threads on POSIX threads (for the stack size and the processor affinity).
//
// A thread object holds one reference for its handle and one for its running routine. Whoever
// drops the last reference joins the thread; when that is the thread itself (its handle was
// closed before it ended) it parks itself on a list that the next CreateThread or CloseHandle,
// or the process exit, joins.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/kernel/kernel_object.h"

namespace sonavel {
namespace platform {

using namespace kernel_detail;

namespace {

uint64_t MaskOf(const cpu_set_t& set) {
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      mask |= uint64_t{1} << cpu;
    }
  }
  return mask;
}

// The processors this process may use, as the process started.
uint64_t ProcessAffinityMask() {
  static const uint64_t mask = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof(set), &set) != 0) {
      return uint64_t{1};
    }
    return MaskOf(set);
  }();
  return mask;
}

struct ThreadObject final : KernelObject {
  ThreadObject(LPTHREAD_START_ROUTINE startRoutine, void* startArgument)
      : KernelObject(ObjectKind::kThread, true),
        routine(startRoutine),
        argument(startArgument),
        affinity(ProcessAffinityMask()) {}
  ~ThreadObject() override {
    if (started) {
      pthread_join(thread, nullptr);
    }
  }

  const LPTHREAD_START_ROUTINE routine;
  void* const argument;
  pthread_t thread{};
  // Guarded by the dispatcher lock:
  bool started = false;
  DWORD threadId = 0;
  std::condition_variable threadIdKnown;
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  uint64_t affinity;  // as last set; what a thread that has ended reports
  ThreadObject* nextDetached = nullptr;
};

std::atomic<int> runningThreads{0};
ThreadObject* detachedThreads = nullptr;  // guarded by the dispatcher lock

// Joins the detached threads that are still unjoined when the process ends normally.
struct ReapAtExit {
  ~ReapAtExit() { ReapDetachedThreads(); }
} reapAtExit;

void* ThreadMain(void* parameter) {
  auto* self = static_cast<ThreadObject*>(parameter);
  const DWORD id = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
    self->threadId = id;
    self->threadIdKnown.notify_all();
  }
  const DWORD exitCode = self->routine(self->argument);
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  self->exitCode = exitCode;
  --runningThreads;
  SignalLocked(self);
  if (ReleaseLocked(self) != nullptr) {
    self->nextDetached = detachedThreads;
    detachedThreads = self;
  }
  return nullptr;
}

bool IsValidPriority(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      return true;
    default:
      return false;
  }
}

ThreadObject* LookUpThreadLocked(HANDLE handle) {
  return static_cast<ThreadObject*>(LookUpLocked(handle, ObjectKind::kThread));
}

}  // namespace

void kernel_detail::ReapDetachedThreads() {
  ThreadObject* thread = nullptr;
  {
    std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
    thread = detachedThreads;
    detachedThreads = nullptr;
  }
  while (thread != nullptr) {
    ThreadObject* next = thread->nextDetached;
    delete thread;
    thread = next;
  }
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*attributes*/, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE routine, LPVOID argument, DWORD creationFlags,
                           LPDWORD threadId) {
  // Suspended starts and the stack-reservation flag are not offered here.
  if (routine == nullptr || creationFlags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ReapDetachedThreads();
  auto* thread = new (std::nothrow) ThreadObject(routine, argument);
  if (thread == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (PublishHandle(thread) == nullptr) {
    return nullptr;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Like the platform, the size asked for is a minimum: never less than the default.
  size_t defaultStack = 0;
  pthread_attr_getstacksize(&attributes, &defaultStack);
  pthread_attr_setstacksize(&attributes, std::max<size_t>(defaultStack, stackSize));
  ++thread->references;  // the running routine's
  ++runningThreads;
  const int error = pthread_create(&thread->thread, &attributes, ThreadMain, thread);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    --runningThreads;
    {
      std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
      TheDispatcher().openHandles.erase(thread);
    }
    delete thread;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }

  DispatcherLock lock(TheDispatcher().mutex);
  thread->started = true;
  thread->threadIdKnown.wait(lock, [thread] { return thread->threadId != 0; });
  if (threadId != nullptr) {
    *threadId = thread->threadId;
  }
  return thread;
}

BOOL WINAPI SetThreadPriority(HANDLE handle, int priority) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  ThreadObject* thread = LookUpThreadLocked(handle);
  if (thread == nullptr) {
    return FALSE;
  }
  if (!IsValidPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Recorded only: raising a priority on Linux needs privileges, and a lowered one could not
  // be raised again.
  thread->priority = priority;
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE handle) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  ThreadObject* thread = LookUpThreadLocked(handle);
  return thread != nullptr ? thread->priority : THREAD_PRIORITY_ERROR_RETURN;
}

DWORD_PTR WINAPI SetThreadAffinityMask(HANDLE handle, DWORD_PTR mask) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  ThreadObject* thread = LookUpThreadLocked(handle);
  if (thread == nullptr) {
    return 0;
  }
  if (mask == 0 || (mask & ~ProcessAffinityMask()) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (thread->signalled) {
    // The routine has returned (under this lock), so the POSIX thread may be gone.
    const uint64_t previous = thread->affinity;
    thread->affinity = mask;
    return previous;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(thread->thread, sizeof(set), &set) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uint64_t previous = MaskOf(set);
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1) {
      CPU_SET(cpu, &set);
    }
  }
  if (pthread_setaffinity_np(thread->thread, sizeof(set), &set) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  thread->affinity = mask;
  return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  ThreadObject* thread = LookUpThreadLocked(handle);
  if (thread == nullptr) {
    return FALSE;
  }
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *exitCode = thread->exitCode;
  return TRUE;
}

DWORD WINAPI GetCurrentThreadId() {
  thread_local const DWORD id = static_cast<DWORD>(gettid());
  return id;
}

namespace testing {

int RunningThreads() {
  return runningThreads.load();
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
