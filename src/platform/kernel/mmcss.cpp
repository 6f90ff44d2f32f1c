// Multimedia class scheduler registrations. They are recorded, not applied: real-time
// scheduling on Linux needs privileges that a library cannot count on.
#include <strings.h>

#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/kernel/kernel_object.h"
#include "platform/kernel/mmcss_functions.h"

namespace sonavel {
namespace platform {
namespace kernel_detail {
namespace {

constexpr DWORD ERROR_INVALID_TASK_NAME = 1550;

// The tasks a standard system defines.
const char* const kTasks[] = {"Audio",    "Capture",   "Distribution",  "Games",
                              "Playback", "Pro Audio", "Window Manager"};

// Its address is the handle the caller gets, and it lives until AvRevertMmThreadCharacteristics
// deletes it.
struct MmcssRegistration final : KernelObject {
  MmcssRegistration() : KernelObject(ObjectKind::kMmcssRegistration, true) {}
  AVRT_PRIORITY priority = AVRT_PRIORITY_NORMAL;
};

// The live set decides whether a handle is valid, and the mutex guards both it and the index
// counter. The first new task gets index 1, which keeps 0 free as the request for a new one.
struct Registrations {
  std::mutex mutex;
  std::unordered_set<KernelObject*> live;
  DWORD lastTaskIndex = 0;
};

Registrations& TheRegistrations() {
  static Registrations* const registrations = new Registrations;
  return *registrations;
}

// Ignores case but nothing else: "pro audio" is known, "ProAudio" is not.
bool IsKnownTask(const char* taskName) {
  for (const char* task : kTasks) {
    if (strcasecmp(task, taskName) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR taskName, LPDWORD taskIndex) {
  if (taskName == nullptr || taskIndex == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!IsKnownTask(taskName)) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  // Running out of memory has to reach the caller as a null handle and an error code, not as an
  // exception.
  auto* registration = new (std::nothrow) MmcssRegistration;
  if (registration == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Registrations& registrations = TheRegistrations();
  std::lock_guard<std::mutex> lock(registrations.mutex);
  // The insertion may throw too. The registration is then in no set, so it is deleted here, and
  // the caller's task index has not been touched yet.
  try {
    registrations.live.insert(registration);
  } catch (const std::bad_alloc&) {
    delete registration;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Zero asks for a new task index; another value joins that task.
  if (*taskIndex == 0) {
    *taskIndex = ++registrations.lastTaskIndex;
  }
  return registration;
}

BOOL WINAPI AvSetMmThreadPriority(HANDLE avrtHandle, AVRT_PRIORITY priority) {
  Registrations& registrations = TheRegistrations();
  std::lock_guard<std::mutex> lock(registrations.mutex);
  auto* registration = static_cast<KernelObject*>(avrtHandle);
  // The pointer is looked up by value, so one that is not in the set is refused without its memory
  // being read.
  if (avrtHandle == nullptr || registrations.live.count(registration) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Both ends of the range are allowed. As the handle is checked first, a bad handle with a bad
  // priority reports ERROR_INVALID_HANDLE.
  if (priority < AVRT_PRIORITY_VERYLOW || priority > AVRT_PRIORITY_CRITICAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The downcast holds because only MmcssRegistration objects are ever inserted into the set.
  static_cast<MmcssRegistration*>(registration)->priority = priority;
  return TRUE;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE avrtHandle) {
  Registrations& registrations = TheRegistrations();
  auto* registration = static_cast<KernelObject*>(avrtHandle);
  {
    std::lock_guard<std::mutex> lock(registrations.mutex);
    // Erasing checks and removes in one step under the lock. If two threads revert the same
    // handle, one erases it and goes on to delete; the other gets 0 and fails.
    if (avrtHandle == nullptr || registrations.live.erase(registration) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete registration;
  return TRUE;
}

}  // namespace kernel_detail

namespace testing {

int LiveMmcssRegistrations() {
  kernel_detail::Registrations& registrations = kernel_detail::TheRegistrations();
  std::lock_guard<std::mutex> lock(registrations.mutex);
  return static_cast<int>(registrations.live.size());
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
