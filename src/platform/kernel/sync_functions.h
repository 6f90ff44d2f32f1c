// The lock and condition-variable functions that "Kernel32.dll" offers through GetProcAddress.
#ifndef SONAVEL_PLATFORM_KERNEL_SYNC_FUNCTIONS_H_
#define SONAVEL_PLATFORM_KERNEL_SYNC_FUNCTIONS_H_

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {
namespace kernel_detail {

void WINAPI InitializeSRWLock(SRWLOCK* lock);
void WINAPI AcquireSRWLockExclusive(SRWLOCK* lock);
void WINAPI ReleaseSRWLockExclusive(SRWLOCK* lock);
void WINAPI AcquireSRWLockShared(SRWLOCK* lock);
void WINAPI ReleaseSRWLockShared(SRWLOCK* lock);
void WINAPI InitializeConditionVariable(CONDITION_VARIABLE* condition);
// Releases the section (entered once by the caller), waits, enters it again. FALSE on timeout.
BOOL WINAPI SleepConditionVariableCS(CONDITION_VARIABLE* condition, CRITICAL_SECTION* section,
                                     DWORD milliseconds);
void WINAPI WakeConditionVariable(CONDITION_VARIABLE* condition);
void WINAPI WakeAllConditionVariable(CONDITION_VARIABLE* condition);

}  // namespace kernel_detail
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_KERNEL_SYNC_FUNCTIONS_H_
