// A worker thread that calls a run function over and over until it or its owner stops it.
#ifndef SONAVEL_SYSTEM_THREAD_WRAPPER_H_
#define SONAVEL_SYSTEM_THREAD_WRAPPER_H_

#include <cstdint>

namespace sonavel {

// Returns true to be called again.
using ThreadRunFunction = bool (*)(void* object);

enum ThreadPriority {
  kLowPriority = 1,  // below normal
  kNormalPriority = 2,
  kHighPriority = 3,  // above normal
  kHighestPriority = 4,
  kRealtimePriority = 5,  // time critical
};

constexpr int kThreadMaxNameLength = 64;

class ThreadWrapper {
 public:
  virtual ~ThreadWrapper() = default;
  // The loop ends after the current call of the run function.
  virtual void RequestStop() = 0;
  // False without a run function or when the thread cannot be created.
  virtual bool Start(unsigned int& id) = 0;
  // Restricts the thread to the given processor numbers.
  virtual bool SetProcessorAffinity(const int* processors, unsigned int count) {
    (void)processors;
    (void)count;
    return false;
  }
  // Waits up to 2000 ms for the thread to end; true if it was dead or ended in time.
  // Never call it from the thread itself.
  virtual bool Stop() = 0;
};

// name may be null. The thread does not run until Start.
ThreadWrapper* NewThread(ThreadRunFunction function, void* object, ThreadPriority priority,
                         const char* name);

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_THREAD_WRAPPER_H_
