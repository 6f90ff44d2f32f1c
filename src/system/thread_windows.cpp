/*
 * Runs a function in a loop on its own thread. Start creates the thread and returns once Run has
 * signalled that it is under way; Run then calls the function until it returns false or alive_ is
 * cleared. lock_ guards the handle, and dead_ tells Start that a run has ended by itself and its
 * handle can be collected. After such an end or a successful Stop, Start can be called again.
 */
#include "system/thread_windows.h"

#include <cstring>
#include <new>

#include "platform/kernel/thread_name.h"
#include "system/trace.h"

namespace sonavel {
namespace {

constexpr uint32_t kStackSize = 0x100000;
constexpr uint32_t kStopTimeoutMs = 2000;

// False for a value outside the enum, with *value left unset; Start then leaves the thread at its
// default priority.
bool PlatformPriority(ThreadPriority priority, int* value) {
  switch (priority) {
    case kLowPriority:
      *value = THREAD_PRIORITY_BELOW_NORMAL;
      return true;
    case kNormalPriority:
      *value = THREAD_PRIORITY_NORMAL;
      return true;
    case kHighPriority:
      *value = THREAD_PRIORITY_ABOVE_NORMAL;
      return true;
    case kHighestPriority:
      *value = THREAD_PRIORITY_HIGHEST;
      return true;
    case kRealtimePriority:
      *value = THREAD_PRIORITY_TIME_CRITICAL;
      return true;
  }
  return false;
}

}  // namespace

ThreadWindows::ThreadWindows(ThreadRunFunction function, void* object, ThreadPriority priority,
                             const char* name)
    : function_(function),
      object_(object),
      priority_(priority),
      startEvent_(NewEvent()),
      lock_(NewCriticalSection()),
      stopLock_(NewCriticalSection()) {
  if (name != nullptr) {
    hasName_ = true;
    // strncpy adds no terminator to a name of 64 characters or more; the zero-filled 65-byte array
    // supplies it, and a longer name is cut.
    strncpy(name_, name, kThreadMaxNameLength);
  }
}

ThreadWindows::~ThreadWindows() {
  // Cleared first so that the loop can end; the wait below has no time limit, unlike the one in
  // Stop.
  alive_ = false;
  if (thread_ != nullptr) {
    platform::WaitForSingleObject(thread_, INFINITE);
    platform::CloseHandle(thread_);
  }
}

void ThreadWindows::RequestStop() {
  alive_ = false;
}

bool ThreadWindows::Start(unsigned int& id) {
  if (function_ == nullptr) {
    return false;
  }
  CriticalSectionScoped scope(lock_.get());
  if (thread_ != nullptr) {
    // Run sets dead_ to true under lock_ as its last step, so seeing it here means the old thread
    // no longer needs lock_ and the wait below can't deadlock.
    if (!dead_) {
      return false;  // already running
    }
    // The previous run ended on its own; collect it before starting anew.
    platform::WaitForSingleObject(thread_, INFINITE);
    platform::CloseHandle(thread_);
    thread_ = nullptr;
  }
  platform::DWORD threadId = 0;
  platform::HANDLE thread =
      platform::CreateThread(nullptr, kStackSize, &StartRoutine, this, 0, &threadId);
  if (thread == nullptr) {
    return false;
  }
  thread_ = thread;
  threadId_ = threadId;
  id = threadId;
  // Run sets alive_ before it signals, so a Stop made after this wait can't be undone by the
  // start. Waiting with lock_ held works because Run signals before it takes lock_.
  startEvent_->Wait(kEventInfinite);
  int priority;
  if (PlatformPriority(priority_, &priority)) {
    platform::SetThreadPriority(thread_, priority);
  }
  return true;
}

bool ThreadWindows::SetProcessorAffinity(const int* processors, unsigned int count) {
  if (processors == nullptr || count == 0) {
    return false;
  }
  uint64_t mask = 0;
  for (unsigned int i = 0; i < count; ++i) {
    if (processors[i] < 0) {
      return false;
    }
    // Each processor sets one bit: 0 and 2 give mask 5, and a duplicate changes nothing.
    mask |= uint64_t{1} << (processors[i] % 32);
  }
  CriticalSectionScoped scope(lock_.get());
  if (thread_ == nullptr) {
    return false;
  }
  return platform::SetThreadAffinityMask(thread_, mask) != 0;
}

bool ThreadWindows::Stop() {
  // Without this lock, two callers could wait on the same handle and both close it.
  CriticalSectionScoped stopScope(stopLock_.get());
  platform::HANDLE thread;
  {
    // lock_ is let go before the wait, since Run needs it to finish; holding it would make the
    // wait time out.
    CriticalSectionScoped scope(lock_.get());
    alive_ = false;
    thread = thread_;
  }
  if (thread == nullptr) {
    return true;
  }
  // The handle is signalled once the routine has returned, also when the thread is already
  // dead, so waiting on it covers both.
  if (platform::WaitForSingleObject(thread, kStopTimeoutMs) != WAIT_OBJECT_0) {
    return false;
  }
  CriticalSectionScoped scope(lock_.get());
  platform::CloseHandle(thread_);
  thread_ = nullptr;
  return true;
}

platform::DWORD WINAPI ThreadWindows::StartRoutine(void* self) {
  static_cast<ThreadWindows*>(self)->Run();
  return 0;
}

void ThreadWindows::Run() {
  alive_ = true;
  dead_ = false;
  // Traced before Start returns, so that the start line always precedes what the starter
  // traces next.
  const int32_t id = static_cast<int32_t>(platform::GetCurrentThreadId());
  if (hasName_) {
    TraceMessage(kTraceStateInfo, kTraceUtility, id, "Thread with name:%s started ", name_);
    SetCurrentThreadName(name_);
  } else {
    TraceMessage(kTraceStateInfo, kTraceUtility, id, "Thread without name started");
  }
  startEvent_->Set();

  // The function is called at least once, even if a stop request arrives right after the start.
  do {
    if (function_ == nullptr || !function_(object_)) {
      alive_ = false;
    }
  } while (alive_);

  if (hasName_) {
    TraceMessage(kTraceStateInfo, kTraceUtility, id, "Thread with name:%s stopped", name_);
  } else {
    TraceMessage(kTraceStateInfo, kTraceUtility, id, "Thread without name stopped");
  }
  CriticalSectionScoped scope(lock_.get());
  dead_ = true;
}

ThreadWrapper* NewThread(ThreadRunFunction function, void* object, ThreadPriority priority,
                         const char* name) {
  // Null when there is no memory for the wrapper.
  return new (std::nothrow) ThreadWindows(function, object, priority, name);
}

}  // namespace sonavel
