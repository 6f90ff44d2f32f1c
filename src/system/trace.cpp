// The trace entry point, the level filter and the process-wide trace instance.
//
// The instance is reference counted with interlocked operations. The count's moves between 0
// and 1 (creation and the last release) are serialised by one mutex, so that a creation never
// races a destruction. TraceMessage and the configuration calls do not take a reference: they
// register as users for the time of the call, and the last release waits for the users to
// leave before it destroys the instance. That way a call made on the writer's own thread can
// never be the one that destroys the writer.
#include "system/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "system/trace_impl.h"

namespace sonavel {
namespace {

std::atomic<uint32_t> levelFilter{kTraceDefault};
std::atomic<int32_t> referenceCount{0};
std::atomic<TraceImpl*> instance{nullptr};
std::atomic<int32_t> users{0};
std::mutex lifecycleMutex;

// The instance for the length of one call, or null.
class InstanceUse {
 public:
  InstanceUse() {
    if (referenceCount.load() == 0) {
      return;
    }
    users.fetch_add(1);
    trace_ = instance.load();
    if (trace_ == nullptr) {
      users.fetch_sub(1);
    }
  }
  ~InstanceUse() {
    if (trace_ != nullptr) {
      users.fetch_sub(1);
    }
  }
  InstanceUse(const InstanceUse&) = delete;
  InstanceUse& operator=(const InstanceUse&) = delete;

  TraceImpl* get() const { return trace_; }

 private:
  TraceImpl* trace_ = nullptr;
};

// Adds a reference if the count is not zero.
bool AddReferenceIfAlive() {
  int32_t count = referenceCount.load();
  while (count > 0) {
    if (referenceCount.compare_exchange_weak(count, count + 1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void TraceMessage(TraceLevel level, TraceModule module, int32_t id, const char* format, ...) {
  if ((level & levelFilter.load(std::memory_order_relaxed)) == 0) {
    return;
  }
  InstanceUse use;
  if (use.get() == nullptr) {
    return;
  }
  char message[kTraceMaxMessageSize];
  message[0] = '\0';
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
  }
  use.get()->AddMessage(level, module, id, message);
}

TraceImpl* CreateTraceInstance() {
  std::lock_guard<std::mutex> guard(lifecycleMutex);
  if (AddReferenceIfAlive()) {
    return instance.load();
  }
  TraceImpl* created = TraceImpl::Create();
  if (created == nullptr) {
    return nullptr;
  }
  instance.store(created);
  referenceCount.store(1);
  return created;
}

TraceImpl* GetTraceInstance() {
  if (!AddReferenceIfAlive()) {
    return nullptr;
  }
  // A reference keeps the instance published.
  return instance.load();
}

void ReleaseTraceInstance() {
  for (;;) {
    int32_t count = referenceCount.load();
    if (count <= 0) {
      return;  // nothing to release
    }
    if (count > 1) {
      if (referenceCount.compare_exchange_weak(count, count - 1)) {
        return;
      }
      continue;
    }
    TraceImpl* released;
    {
      std::lock_guard<std::mutex> guard(lifecycleMutex);
      int32_t expected = 1;
      if (!referenceCount.compare_exchange_strong(expected, 0)) {
        continue;  // another reference came in meanwhile
      }
      released = instance.exchange(nullptr);
      while (users.load() != 0) {
        std::this_thread::yield();
      }
    }
    delete released;
    return;
  }
}

int32_t SetTraceLevelFilter(uint32_t filter) {
  levelFilter.store(filter);
  return 0;
}

int32_t GetTraceLevelFilter(uint32_t& filter) {
  filter = levelFilter.load();
  return 0;
}

int32_t SetTraceFile(const char* fileName, bool addFileCounter) {
  InstanceUse use;
  return use.get() == nullptr ? -1 : use.get()->SetTraceFile(fileName, addFileCounter);
}

int32_t GetTraceFileName(char fileName[1024]) {
  InstanceUse use;
  return use.get() == nullptr ? -1 : use.get()->TraceFileName(fileName);
}

int32_t SetTraceCallback(TraceCallback* callback) {
  InstanceUse use;
  return use.get() == nullptr ? -1 : use.get()->SetTraceCallback(callback);
}

}  // namespace sonavel
