// The calling thread's last error.
#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {
namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

}  // namespace

DWORD WINAPI GetLastError() {
  return lastError;
}

void WINAPI SetLastError(DWORD error) {
  lastError = error;
}

}  // namespace platform
}  // namespace sonavel
