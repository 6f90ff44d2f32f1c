// The types of the system functions this project looks up at run time with GetProcAddress,
// and the lookup itself. Project names, not the platform's: the platform declares the
// functions, never types for pointers to them.
//
// Every type carries the platform's calling convention: on 32-bit Windows a call through a
// pointer of the wrong convention corrupts the stack.
#ifndef SONAVEL_PLATFORM_KERNEL_FUNCTION_TYPES_H_
#define SONAVEL_PLATFORM_KERNEL_FUNCTION_TYPES_H_

#include "platform/kernel/kernel.h"

namespace sonavel {

// "Kernel32.dll"
using InitializeSRWLockFn = void(WINAPI*)(platform::SRWLOCK*);
using SRWLockOpFn = void(WINAPI*)(platform::SRWLOCK*);
using InitializeConditionVariableFn = void(WINAPI*)(platform::CONDITION_VARIABLE*);
// Releases the section (entered once by the caller), waits, enters it again. FALSE on timeout.
using SleepConditionVariableCSFn = platform::BOOL(WINAPI*)(platform::CONDITION_VARIABLE*,
                                                           platform::CRITICAL_SECTION*,
                                                           platform::DWORD milliseconds);
using WakeConditionVariableFn = void(WINAPI*)(platform::CONDITION_VARIABLE*);
using GetNativeSystemInfoFn = void(WINAPI*)(platform::SYSTEM_INFO*);

// "Avrt.dll"
// "AvSetMmThreadCharacteristicsA": registers the calling thread for a task such as "Pro Audio";
// null on failure (last error set).
using AvSetMmThreadCharacteristicsAFn = platform::HANDLE(WINAPI*)(const char* taskName,
                                                                  platform::DWORD* taskIndex);
using AvSetMmThreadPriorityFn = platform::BOOL(WINAPI*)(platform::HANDLE avrtHandle,
                                                        platform::AVRT_PRIORITY priority);
using AvRevertMmThreadCharacteristicsFn = platform::BOOL(WINAPI*)(platform::HANDLE avrtHandle);

// The function `name` of `module` as type Fn, or null when the module does not offer it.
template <typename Fn>
Fn LookUpFunction(platform::HMODULE module, const char* name) {
  // Through the generic function pointer type, which converts to any other without a warning.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(platform::GetProcAddress(module, name)));
}

}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_KERNEL_FUNCTION_TYPES_H_
