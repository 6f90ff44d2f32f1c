/*
 * Resolves the lock and condition variable functions by name from Kernel32.dll and caches each
 * answer, a negative one too. The Find functions take the one mutex, run the matching check on the
 * first call after start-up or a reset, and copy the function table out when the whole set was
 * found. That mutex guards both tables and their library handles.
 */
#include "system/native_sync.h"

#include <mutex>

#include "system/trace.h"

namespace sonavel {
namespace {

// One cached answer: checked means the search has run, whatever its outcome, and available means
// that every pointer in functions is non-null.
template <typename Functions>
struct Lookup {
  bool checked = false;
  bool available = false;
  platform::HMODULE library = nullptr;
  Functions functions{};
};

// A function-local static is built on first use, so a lookup made during another file's static
// initialisation still finds a working mutex.
std::mutex& LookupMutex() {
  static std::mutex mutex;
  return mutex;
}

Lookup<NativeRWLockFunctions>& RWLockLookup() {
  static Lookup<NativeRWLockFunctions> lookup;
  return lookup;
}

Lookup<NativeConditionVariableFunctions>& ConditionLookup() {
  static Lookup<NativeConditionVariableFunctions> lookup;
  return lookup;
}

// Each check loads the library for itself, once; the handle stays loaded.
template <typename Functions>
bool LoadKernel(Lookup<Functions>& lookup) {
  if (lookup.library == nullptr) {
    lookup.library = platform::LoadLibraryA("Kernel32.dll");
    if (lookup.library == nullptr) {
      return false;
    }
    TraceMessage(kTraceStateInfo, kTraceUtility, -1, "Loaded Kernel.dll");
  }
  return true;
}

void CheckRWLock(Lookup<NativeRWLockFunctions>& lookup) {
  // Set before the load is tried, so that a failure is remembered too and later calls don't search
  // again.
  lookup.checked = true;
  if (!LoadKernel(lookup)) {
    return;
  }
  NativeRWLockFunctions& f = lookup.functions;
  f.initialize = LookUpFunction<InitializeSRWLockFn>(lookup.library, "InitializeSRWLock");
  f.acquireExclusive = LookUpFunction<SRWLockOpFn>(lookup.library, "AcquireSRWLockExclusive");
  f.releaseExclusive = LookUpFunction<SRWLockOpFn>(lookup.library, "ReleaseSRWLockExclusive");
  f.acquireShared = LookUpFunction<SRWLockOpFn>(lookup.library, "AcquireSRWLockShared");
  f.releaseShared = LookUpFunction<SRWLockOpFn>(lookup.library, "ReleaseSRWLockShared");
  // All or nothing: RWLockWin calls these pointers without testing them, so a partial set must not
  // count as available.
  if (f.initialize && f.acquireExclusive && f.releaseExclusive && f.acquireShared &&
      f.releaseShared) {
    // The lookup mutex is held here and one thread can't lock a std::mutex twice, so tracing must
    // not lead back into a Find function.
    TraceMessage(kTraceStateInfo, kTraceUtility, -1, "Loaded Native RW Lock");
    lookup.available = true;
  }
}

void CheckConditionVariable(Lookup<NativeConditionVariableFunctions>& lookup) {
  lookup.checked = true;
  if (!LoadKernel(lookup)) {
    return;
  }
  NativeConditionVariableFunctions& f = lookup.functions;
  f.initialize =
      LookUpFunction<InitializeConditionVariableFn>(lookup.library, "InitializeConditionVariable");
  f.sleep = LookUpFunction<SleepConditionVariableCSFn>(lookup.library, "SleepConditionVariableCS");
  f.wake = LookUpFunction<WakeConditionVariableFn>(lookup.library, "WakeConditionVariable");
  f.wakeAll = LookUpFunction<WakeConditionVariableFn>(lookup.library, "WakeAllConditionVariable");
  // If WakeAllConditionVariable alone is missing, the other three pointers stay filled in, but
  // available stays false and they are not handed out.
  if (f.initialize && f.sleep && f.wake && f.wakeAll) {
    TraceMessage(kTraceStateInfo, kTraceUtility, -1, "Loaded native condition variables");
    lookup.available = true;
  }
}

template <typename Functions>
void Forget(Lookup<Functions>& lookup) {
  if (lookup.library != nullptr) {
    platform::FreeLibrary(lookup.library);
  }
  // Also clears the function pointers, which were looked up through the handle just freed.
  lookup = Lookup<Functions>();
}

}  // namespace

// On false, *functions is left untouched, so the caller must test the result before using the
// table.
bool FindNativeRWLock(NativeRWLockFunctions* functions) {
  std::lock_guard<std::mutex> guard(LookupMutex());
  Lookup<NativeRWLockFunctions>& lookup = RWLockLookup();
  if (!lookup.checked) {
    CheckRWLock(lookup);
  }
  if (lookup.available) {
    *functions = lookup.functions;
  }
  return lookup.available;
}

bool FindNativeConditionVariable(NativeConditionVariableFunctions* functions) {
  std::lock_guard<std::mutex> guard(LookupMutex());
  Lookup<NativeConditionVariableFunctions>& lookup = ConditionLookup();
  if (!lookup.checked) {
    CheckConditionVariable(lookup);
  }
  if (lookup.available) {
    *functions = lookup.functions;
  }
  return lookup.available;
}

namespace testing {
void ResetNativeSyncChecks() {
  std::lock_guard<std::mutex> guard(LookupMutex());
  Forget(RWLockLookup());
  Forget(ConditionLookup());
}
}  // namespace testing

}  // namespace sonavel
