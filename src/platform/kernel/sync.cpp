// Critical sections, slim reader/writer locks and condition variables on the standard library.
// The storage is allocated by the Initialize calls; an object whose allocation failed does
// nothing (TryEnter fails) rather than crash.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "platform/kernel/kernel.h"
#include "platform/kernel/sync_functions.h"

namespace sonavel {
namespace platform {
namespace {

constexpr DWORD ERROR_TIMEOUT = 1460;

// Gives null both for a null section and for one without storage, so callers need a single test.
// The two helpers below do the same.
std::recursive_mutex* SectionOf(CRITICAL_SECTION* section) {
  return section != nullptr ? static_cast<std::recursive_mutex*>(section->impl) : nullptr;
}

std::shared_mutex* LockOf(SRWLOCK* lock) {
  return lock != nullptr ? static_cast<std::shared_mutex*>(lock->impl) : nullptr;
}

std::condition_variable_any* ConditionOf(CONDITION_VARIABLE* condition) {
  return condition != nullptr ? static_cast<std::condition_variable_any*>(condition->impl)
                              : nullptr;
}

}  // namespace

// The mutex is recursive, so the owning thread may enter again. Each entry needs its own leave:
// after two entries and one leave, other threads are still kept out.
void WINAPI InitializeCriticalSection(CRITICAL_SECTION* section) {
  if (section != nullptr) {
    section->impl = new (std::nothrow) std::recursive_mutex;
  }
}

void WINAPI EnterCriticalSection(CRITICAL_SECTION* section) {
  if (std::recursive_mutex* mutex = SectionOf(section)) {
    mutex->lock();
  }
}

BOOL WINAPI TryEnterCriticalSection(CRITICAL_SECTION* section) {
  std::recursive_mutex* mutex = SectionOf(section);
  // Succeeds for a thread that already owns the section, and that success also needs a matching
  // leave.
  return mutex != nullptr && mutex->try_lock() ? TRUE : FALSE;
}

void WINAPI LeaveCriticalSection(CRITICAL_SECTION* section) {
  if (std::recursive_mutex* mutex = SectionOf(section)) {
    mutex->unlock();
  }
}

// No thread may hold or wait for the section now. Clearing the pointer makes a second delete, or a
// later enter, do nothing.
void WINAPI DeleteCriticalSection(CRITICAL_SECTION* section) {
  if (section != nullptr) {
    delete SectionOf(section);
    section->impl = nullptr;
  }
}

// The platform has no such call for its own locks, but here the storage is on the heap and has to
// be given back.
void DeleteSRWLock(SRWLOCK* lock) {
  if (lock != nullptr) {
    delete LockOf(lock);
    lock->impl = nullptr;
  }
}

void DeleteConditionVariable(CONDITION_VARIABLE* condition) {
  if (condition != nullptr) {
    delete ConditionOf(condition);
    condition->impl = nullptr;
  }
}

namespace kernel_detail {

// Unlike a critical section, this lock is not recursive: a thread holding it in either mode must
// not acquire it again.
void WINAPI InitializeSRWLock(SRWLOCK* lock) {
  if (lock != nullptr) {
    lock->impl = new (std::nothrow) std::shared_mutex;
  }
}

void WINAPI AcquireSRWLockExclusive(SRWLOCK* lock) {
  if (std::shared_mutex* mutex = LockOf(lock)) {
    mutex->lock();
  }
}

// Must pair with an exclusive acquire; a shared one is undone by ReleaseSRWLockShared.
void WINAPI ReleaseSRWLockExclusive(SRWLOCK* lock) {
  if (std::shared_mutex* mutex = LockOf(lock)) {
    mutex->unlock();
  }
}

void WINAPI AcquireSRWLockShared(SRWLOCK* lock) {
  if (std::shared_mutex* mutex = LockOf(lock)) {
    mutex->lock_shared();
  }
}

void WINAPI ReleaseSRWLockShared(SRWLOCK* lock) {
  if (std::shared_mutex* mutex = LockOf(lock)) {
    mutex->unlock_shared();
  }
}

void WINAPI InitializeConditionVariable(CONDITION_VARIABLE* condition) {
  if (condition != nullptr) {
    // The plain std::condition_variable waits only on a std::mutex, while a section holds a
    // recursive one.
    condition->impl = new (std::nothrow) std::condition_variable_any;
  }
}

// A caller that had entered twice would still own the section while asleep, and no other thread
// could enter to change what it waits for.
BOOL WINAPI SleepConditionVariableCS(CONDITION_VARIABLE* condition, CRITICAL_SECTION* section,
                                     DWORD milliseconds) {
  std::condition_variable_any* variable = ConditionOf(condition);
  std::recursive_mutex* mutex = SectionOf(section);
  if (variable == nullptr || mutex == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller holds the section; the wait releases it once and takes it again.
  std::unique_lock<std::recursive_mutex> held(*mutex, std::adopt_lock);
  // A wait can also end without a wake, so TRUE does not prove the caller's condition; it must be
  // tested again in a loop.
  bool woken = true;
  // INFINITE is a marker, not a length of time, so it takes the untimed wait.
  if (milliseconds == INFINITE) {
    variable->wait(held);
  } else {
    woken = variable->wait_for(held, std::chrono::milliseconds(milliseconds)) ==
            std::cv_status::no_timeout;
  }
  // Hands the section back still entered. Without this, the destructor of held would unlock it
  // behind the caller's back.
  held.release();
  if (!woken) {
    SetLastError(ERROR_TIMEOUT);
  }
  return woken ? TRUE : FALSE;
}

// A wake is not remembered: with no thread waiting, it has no effect on a later sleep.
void WINAPI WakeConditionVariable(CONDITION_VARIABLE* condition) {
  if (std::condition_variable_any* variable = ConditionOf(condition)) {
    variable->notify_one();
  }
}

// Each woken thread must take the section again before its sleep returns, so they go on one at a
// time.
void WINAPI WakeAllConditionVariable(CONDITION_VARIABLE* condition) {
  if (std::condition_variable_any* variable = ConditionOf(condition)) {
    variable->notify_all();
  }
}

}  // namespace kernel_detail
}  // namespace platform
}  // namespace sonavel
