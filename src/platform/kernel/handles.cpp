// The handle table and object lifetime.
#include <new>

#include "platform/kernel/kernel_object.h"

namespace sonavel {
namespace platform {
namespace kernel_detail {

Dispatcher& TheDispatcher() {
  // Initialisation of a local static is thread-safe, so threads racing on the first call share one
  // dispatcher.
  static Dispatcher* const dispatcher = new Dispatcher;
  return *dispatcher;
}

HANDLE PublishHandle(KernelObject* object) {
  Dispatcher& dispatcher = TheDispatcher();
  try {
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    dispatcher.openHandles.insert(object);
  } catch (const std::bad_alloc&) {
    // The lock guard has already been unwound here, so the destructor runs without the dispatcher
    // lock.
    delete object;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return object;
}

KernelObject* LookUpLocked(HANDLE handle) {
  Dispatcher& dispatcher = TheDispatcher();
  // Only the handle table's own entries are ever dereferenced.
  auto* object = static_cast<KernelObject*>(handle);
  // The set compares pointer values only, so an unknown handle is rejected without reading its
  // memory.
  if (handle == nullptr || dispatcher.openHandles.count(object) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

KernelObject* LookUpLocked(HANDLE handle, ObjectKind kind) {
  KernelObject* object = LookUpLocked(handle);
  // An event handle passed where kThread is asked for fails just like a closed handle.
  if (object != nullptr && object->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

KernelObject* ReleaseLocked(KernelObject* object) {
  // With a handle and one wait holding references, closing takes 2 to 1 and returns null; the
  // wait's own release reaches 0 and retires the object.
  if (--object->references > 0) {
    return nullptr;
  }
  object->RetireLocked();
  return object;
}

void Release(KernelObject* object) {
  KernelObject* last = nullptr;
  {
    std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
    last = ReleaseLocked(object);
  }
  delete last;
}

}  // namespace kernel_detail

using namespace kernel_detail;

BOOL WINAPI CloseHandle(HANDLE handle) {
  KernelObject* last = nullptr;
  {
    Dispatcher& dispatcher = TheDispatcher();
    std::lock_guard<std::mutex> lock(dispatcher.mutex);
    KernelObject* object = LookUpLocked(handle);
    if (object == nullptr) {
      return FALSE;
    }
    // Erased even if references remain, so later lookups fail while a wait can still finish with
    // the object.
    dispatcher.openHandles.erase(object);
    last = ReleaseLocked(object);
  }
  delete last;
  ReapDetachedThreads();
  return TRUE;
}

namespace testing {

int LiveKernelObjects() {
  Dispatcher& dispatcher = TheDispatcher();
  std::lock_guard<std::mutex> lock(dispatcher.mutex);
  // Objects kept alive only by a wait or running work are not counted.
  return static_cast<int>(dispatcher.openHandles.size());
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
