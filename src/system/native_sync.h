// Run-time lookup of the system's slim reader/writer lock and condition variable functions.
// Each lookup is done once per process and remembered.
#ifndef SONAVEL_SYSTEM_NATIVE_SYNC_H_
#define SONAVEL_SYSTEM_NATIVE_SYNC_H_

#include "platform/kernel/kernel.h"

namespace sonavel {

struct NativeRWLockFunctions {
  platform::InitializeSRWLockFn initialize;
  platform::SRWLockOpFn acquireExclusive;
  platform::SRWLockOpFn releaseExclusive;
  platform::SRWLockOpFn acquireShared;
  platform::SRWLockOpFn releaseShared;
};

struct NativeConditionVariableFunctions {
  platform::InitializeConditionVariableFn initialize;
  platform::SleepConditionVariableCSFn sleep;
  platform::WakeConditionVariableFn wake;
  platform::WakeConditionVariableFn wakeAll;
};

// False when the system lacks any of the functions.
bool FindNativeRWLock(NativeRWLockFunctions* functions);
bool FindNativeConditionVariable(NativeConditionVariableFunctions* functions);

namespace testing {
// Forgets the remembered answers (and frees their library handles), so that the next lookup
// runs again, e.g. after platform::testing::HideFunction.
void ResetNativeSyncChecks();
}  // namespace testing

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_NATIVE_SYNC_H_
