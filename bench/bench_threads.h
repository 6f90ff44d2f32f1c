// The benches' view of this process's threads and of a simulated or real render endpoint.
#ifndef SONAVEL_BENCH_BENCH_THREADS_H_
#define SONAVEL_BENCH_BENCH_THREADS_H_

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/core_audio/core_audio.h"
#include "system/safe_release.h"

namespace sonavel {
namespace bench {

// Nanoseconds the thread has run on a CPU, from the scheduler; -1 when unknown.
inline int64_t ThreadCpuNs(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  long long runNs = -1;
  if (!(stat >> runNs)) {
    return -1;
  }
  return runNs;
}

// Calls visit(tid, name) for each thread of this process until it returns true; that thread's
// id, 0 when none did.
template <class Visit>
long FindThread(Visit visit) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return 0;
  }
  long found = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    const long tid = std::atol(entry->d_name);
    if (visit(tid, name)) {
      found = tid;
      break;
    }
  }
  closedir(tasks);
  return found;
}

// An audio client on the endpoint with this id, not yet initialised; null when there is none.
inline platform::IAudioClient* ActivateClient(const std::wstring& endpointId) {
  platform::IMMDeviceEnumerator* enumerator = nullptr;
  if (platform::CoCreateInstance(platform::CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                 platform::IID_IMMDeviceEnumerator,
                                 reinterpret_cast<void**>(&enumerator)) < 0) {
    return nullptr;
  }
  platform::IMMDevice* device = nullptr;
  platform::IAudioClient* client = nullptr;
  if (enumerator->GetDevice(endpointId.c_str(), &device) < 0 ||
      device->Activate(platform::IID_IAudioClient, CLSCTX_ALL, nullptr,
                       reinterpret_cast<void**>(&client)) < 0) {
    sonavel::SafeRelease(&client);
  }
  sonavel::SafeRelease(&device);
  sonavel::SafeRelease(&enumerator);
  return client;
}

}  // namespace bench
}  // namespace sonavel

#endif  // SONAVEL_BENCH_BENCH_THREADS_H_
