// The lock and condition-variable functions that "Kernel32.dll" offers through GetProcAddress.
#ifndef SONAVEL_PLATFORM_KERNEL_SYNC_FUNCTIONS_H_
#define SONAVEL_PLATFORM_KERNEL_SYNC_FUNCTIONS_H_

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {
namespace kernel_detail {

void InitializeSRWLock(SRWLOCK* lock);
void AcquireSRWLockExclusive(SRWLOCK* lock);
void ReleaseSRWLockExclusive(SRWLOCK* lock);
void AcquireSRWLockShared(SRWLOCK* lock);
void ReleaseSRWLockShared(SRWLOCK* lock);
void InitializeConditionVariable(CONDITION_VARIABLE* condition);
bool SleepConditionVariableCS(CONDITION_VARIABLE* condition, CRITICAL_SECTION* section,
                              DWORD milliseconds);
void WakeConditionVariable(CONDITION_VARIABLE* condition);
void WakeAllConditionVariable(CONDITION_VARIABLE* condition);

}  // namespace kernel_detail
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_KERNEL_SYNC_FUNCTIONS_H_
