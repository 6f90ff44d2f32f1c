/*
 * Chooses the lock implementation anew at each NewRWLock call, so changing the forced flag affects
 * only locks made afterwards.
 */
#include "system/rw_lock_wrapper.h"

#include <atomic>
#include <new>

#include "system/native_sync.h"
#include "system/rw_lock_generic.h"
#include "system/rw_lock_win.h"

namespace sonavel {
namespace {
std::atomic<bool> genericForced{false};
}  // namespace

RWLockWrapper* NewRWLock() {
  NativeRWLockFunctions functions;
  // While the fallback is forced, the native lookup is not even run.
  if (!genericForced.load() && FindNativeRWLock(&functions)) {
    // Null when out of memory; the caller owns the lock.
    return new (std::nothrow) RWLockWin(functions);
  }
  return new (std::nothrow) RWLockGeneric();
}

namespace testing {
void ForceGenericSyncFallbacks(bool force) {
  genericForced.store(force);
}
bool GenericSyncFallbacksForced() {
  return genericForced.load();
}
}  // namespace testing

}  // namespace sonavel
