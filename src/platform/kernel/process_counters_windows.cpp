// The counters tests read on Windows, from what the system reports about this process.
#ifdef _WIN32
#include "platform/kernel/kernel.h"

#include <tlhelp32.h>

namespace sonavel {
namespace platform {
namespace testing {

int LiveKernelObjects() {
  DWORD handles = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? static_cast<int>(handles) : -1;
}

int RunningThreads() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return -1;
  }
  const DWORD process = ::GetCurrentProcessId();
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  int threads = 0;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process) {
      ++threads;
    }
  }
  ::CloseHandle(snapshot);
  return threads;
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
#endif  // _WIN32
