// What the test process holds right now: open file descriptors, threads and resident memory,
// from /proc/self. -1 where the system cannot tell. On Windows: open handles, threads and the
// working set, from the system.
#ifndef SONAVEL_TESTS_SUPPORT_PROCESS_USAGE_H_
#define SONAVEL_TESTS_SUPPORT_PROCESS_USAGE_H_

#ifdef _WIN32
#include "platform/kernel/kernel.h"
// After windows.h.
#include <psapi.h>

namespace sonavel {
namespace test {

// (wine keeps no handle count: there it is always 0.)
inline long OpenFileDescriptors() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<long>(count) : -1;
}
inline long ProcessThreads() {
  return platform::testing::RunningThreads();
}
inline long ResidentKilobytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))
             ? static_cast<long>(counters.WorkingSetSize / 1024)
             : -1;
}

}  // namespace test
}  // namespace sonavel

#else

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace sonavel {
namespace test {

inline long OpenFileDescriptors() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) {
    return -1;
  }
  long count = 0;
  while (dirent* entry = readdir(fds)) {
    count += entry->d_name[0] != '.';
  }
  closedir(fds);
  return count - 1;  // the directory stream's own descriptor
}

// A numeric field of /proc/self/status ("Threads", "VmRSS" in kB).
inline long ProcessStatusField(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::atol(line.c_str() + length + 1);
    }
  }
  return -1;
}

inline long ProcessThreads() {
  return ProcessStatusField("Threads");
}
inline long ResidentKilobytes() {
  return ProcessStatusField("VmRSS");
}

}  // namespace test
}  // namespace sonavel

#endif  // _WIN32

#endif  // SONAVEL_TESTS_SUPPORT_PROCESS_USAGE_H_
