// The common part of every kernel object and the dispatcher that signals and waits on them.
//
// One process-wide mutex (the dispatcher lock) guards the state of all objects, the handle
// table and the wait lists. That keeps multi-object waits, auto-reset consumption and pulses
// exact, and the Parts use few enough objects for one lock to cost nothing.
#ifndef SONAVEL_PLATFORM_KERNEL_KERNEL_OBJECT_H_
#define SONAVEL_PLATFORM_KERNEL_KERNEL_OBJECT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {

struct KernelObject;

namespace kernel_detail {

enum class ObjectKind { kEvent, kWaitableTimer, kThread, kMmcssRegistration };

struct Waiter;

// Links one waiting thread into the wait list of one object; lives on the waiter's stack.
struct WaitBlock {
  Waiter* waiter = nullptr;
  KernelObject* object = nullptr;
  DWORD index = 0;
  WaitBlock* previous = nullptr;
  WaitBlock* next = nullptr;
  bool linked = false;
};

// One thread blocked in a wait. The signalling side completes it under the dispatcher lock.
struct Waiter {
  WaitBlock* blocks = nullptr;
  DWORD count = 0;
  bool waitAll = false;
  bool done = false;
  DWORD result = WAIT_TIMEOUT;
  // Bumped, with the dispatcher lock held, whenever the wait is completed or nudged. The waiter
  // sleeps on it without the lock (a futex), so that a wait ended by its own timeout takes the
  // dispatcher lock back uncontended: no extra system call to release it afterwards.
  std::atomic<uint32_t> wakeSequence{0};
  bool sleeping = false;  // in the futex wait: only then does a wake need a system call
};

// Wakes the waiter's thread (lock held: the waiter cannot leave its wait meanwhile).
void WakeWaiterLocked(Waiter& waiter);

struct Dispatcher {
  std::mutex mutex;
  std::unordered_set<KernelObject*> openHandles;
};

// Never destroyed, so that threads still running at exit can use it.
Dispatcher& TheDispatcher();

}  // namespace kernel_detail

struct KernelObject {
  KernelObject(kernel_detail::ObjectKind objectKind, bool isManualReset)
      : kind(objectKind), manualReset(isManualReset) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  // Called under the dispatcher lock when the last reference goes, before deletion.
  virtual void RetireLocked() {}
  // Objects that signal themselves at a due time (waitable timers) have no thread of their own:
  // every wait on them first brings them up to date, signalling them if their due time has
  // passed, and a waiter sleeps no longer than until their next due time. True with *due while
  // such a time is pending. Lock held.
  virtual bool CatchUpLocked(std::chrono::steady_clock::time_point /*now*/,
                             std::chrono::steady_clock::time_point* /*due*/) {
    return false;
  }

  const kernel_detail::ObjectKind kind;
  const bool manualReset;
  // All below: guarded by the dispatcher lock.
  bool signalled = false;
  int references = 1;  // the handle; waits and running work add their own
  kernel_detail::WaitBlock* firstWaiter = nullptr;
  kernel_detail::WaitBlock* lastWaiter = nullptr;
};

namespace kernel_detail {

using DispatcherLock = std::unique_lock<std::mutex>;

// Enters a new object in the handle table; false (object deleted, last error set) when out of
// memory.
HANDLE PublishHandle(KernelObject* object);
// The object of an open handle, or null with ERROR_INVALID_HANDLE set. Lock held.
KernelObject* LookUpLocked(HANDLE handle);
KernelObject* LookUpLocked(HANDLE handle, ObjectKind kind);

// Marks the object signalled and completes every wait that this satisfies, consuming the
// signal of an auto-reset object. Lock held.
void SignalLocked(KernelObject* object);
// Completes the waits that a signal would release now, then leaves the object non-signalled.
void PulseLocked(KernelObject* object);
// Wakes the threads waiting on the object without completing their waits, so that they look
// at its due time again (a timer that was re-armed). Lock held.
void NudgeWaitersLocked(KernelObject* object);

// Drops one reference. Returns the object when it was the last one: the caller deletes it
// after leaving the lock (a thread object joins its thread on deletion).
KernelObject* ReleaseLocked(KernelObject* object);
void Release(KernelObject* object);

// Threads blocked in a wait on the object of an open handle (for tests); -1 if none such.
int WaitingThreads(HANDLE handle);

// Joins the threads whose routine returned after their last handle was closed (a thread
// cannot join itself, so it leaves that to the next caller).
void ReapDetachedThreads();

}  // namespace kernel_detail
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_KERNEL_KERNEL_OBJECT_H_
