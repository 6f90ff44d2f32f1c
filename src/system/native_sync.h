// Run-time lookup of the system's slim reader/writer lock and condition variable functions.
// Each lookup is done once per process and remembered.
#ifndef SONAVEL_SYSTEM_NATIVE_SYNC_H_
#define SONAVEL_SYSTEM_NATIVE_SYNC_H_

#include "platform/kernel/function_types.h"

namespace sonavel {

struct NativeRWLockFunctions {
  InitializeSRWLockFn initialize;
  SRWLockOpFn acquireExclusive;
  SRWLockOpFn releaseExclusive;
  SRWLockOpFn acquireShared;
  SRWLockOpFn releaseShared;
};

struct NativeConditionVariableFunctions {
  InitializeConditionVariableFn initialize;
  SleepConditionVariableCSFn sleep;
  WakeConditionVariableFn wake;
  WakeConditionVariableFn wakeAll;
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
