// The multimedia class scheduler functions that "Avrt.dll" offers through GetProcAddress.
#ifndef SONAVEL_PLATFORM_KERNEL_MMCSS_FUNCTIONS_H_
#define SONAVEL_PLATFORM_KERNEL_MMCSS_FUNCTIONS_H_

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {
namespace kernel_detail {

HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR taskName, LPDWORD taskIndex);
BOOL WINAPI AvSetMmThreadPriority(HANDLE avrtHandle, AVRT_PRIORITY priority);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle);

}  // namespace kernel_detail
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_KERNEL_MMCSS_FUNCTIONS_H_
