// Events and the waits on any kernel object.
//
// A waiter that cannot be satisfied at once links one wait block per object into the objects'
// wait lists; whoever signals an object completes the waits it satisfies, in arrival order,
// before anyone else can look. So an auto-reset signal releases exactly one wait and a pulse
// releases exactly the waiters present.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "platform/kernel/kernel_object.h"

namespace sonavel {
namespace platform {
namespace kernel_detail {
namespace {

using Clock = std::chrono::steady_clock;

// Signals the waiter's objects whose due time has passed; true with the earliest due time still
// pending among them in *due.
bool CatchUpLocked(Waiter& waiter, Clock::time_point* due) {
  const Clock::time_point now = Clock::now();
  bool pending = false;
  for (DWORD i = 0; i < waiter.count; ++i) {
    Clock::time_point objectDue;
    if (waiter.blocks[i].object->CatchUpLocked(now, &objectDue) && (!pending || objectDue < *due)) {
      *due = objectDue;
      pending = true;
    }
  }
  return pending;
}

void ConsumeLocked(KernelObject* object) {
  if (!object->manualReset) {
    object->signalled = false;
  }
}

// Completes the wait if its objects allow it now (lowest signalled index for wait-any).
bool TrySatisfyLocked(Waiter& waiter) {
  if (waiter.waitAll) {
    for (DWORD i = 0; i < waiter.count; ++i) {
      if (!waiter.blocks[i].object->signalled) {
        return false;
      }
    }
    for (DWORD i = 0; i < waiter.count; ++i) {
      ConsumeLocked(waiter.blocks[i].object);
    }
    waiter.result = WAIT_OBJECT_0;
    waiter.done = true;
    return true;
  }
  for (DWORD i = 0; i < waiter.count; ++i) {
    KernelObject* object = waiter.blocks[i].object;
    if (object->signalled) {
      ConsumeLocked(object);
      waiter.result = WAIT_OBJECT_0 + i;
      waiter.done = true;
      return true;
    }
  }
  return false;
}

void LinkLocked(Waiter& waiter) {
  for (DWORD i = 0; i < waiter.count; ++i) {
    WaitBlock& block = waiter.blocks[i];
    KernelObject* object = block.object;
    block.previous = object->lastWaiter;
    block.next = nullptr;
    if (object->lastWaiter != nullptr) {
      object->lastWaiter->next = &block;
    } else {
      object->firstWaiter = &block;
    }
    object->lastWaiter = &block;
    block.linked = true;
  }
}

void UnlinkLocked(Waiter& waiter) {
  for (DWORD i = 0; i < waiter.count; ++i) {
    WaitBlock& block = waiter.blocks[i];
    if (!block.linked) {
      continue;
    }
    KernelObject* object = block.object;
    if (block.previous != nullptr) {
      block.previous->next = block.next;
    } else {
      object->firstWaiter = block.next;
    }
    if (block.next != nullptr) {
      block.next->previous = block.previous;
    } else {
      object->lastWaiter = block.previous;
    }
    block.linked = false;
  }
}

// Completes the waits, oldest first, that the object's signal satisfies while it lasts.
void WakeWaitersLocked(KernelObject* object) {
  bool completedOne = true;
  while (object->signalled && completedOne) {
    completedOne = false;
    for (WaitBlock* block = object->firstWaiter; block != nullptr; block = block->next) {
      Waiter& waiter = *block->waiter;
      if (TrySatisfyLocked(waiter)) {
        UnlinkLocked(waiter);
        WakeWaiterLocked(waiter);
        completedOne = true;  // the list changed: walk it again from the start
        break;
      }
    }
  }
}

// Sleeps, without the dispatcher lock, until the waiter's sequence moves on from `seen` or the
// steady clock reaches *until (no limit when null).
void SleepLocked(Waiter& waiter, uint32_t seen, const Clock::time_point* until,
                 DispatcherLock& lock) {
  timespec deadline{};
  if (until != nullptr) {
    const auto sinceEpoch = until->time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    deadline.tv_sec = static_cast<time_t>(std::max<int64_t>(seconds.count(), 0));
    deadline.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
    if (seconds.count() < 0) {
      deadline.tv_nsec = 0;
    }
  }
  waiter.sleeping = true;
  lock.unlock();
  // steady_clock is CLOCK_MONOTONIC, the clock of a bitset wait's absolute deadline.
  syscall(SYS_futex, &waiter.wakeSequence, FUTEX_WAIT_BITSET_PRIVATE, seen,
          until != nullptr ? &deadline : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  lock.lock();
  waiter.sleeping = false;
}

bool HasDuplicates(const WaitBlock* blocks, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    for (DWORD j = i + 1; j < count; ++j) {
      if (blocks[i].object == blocks[j].object) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void WakeWaiterLocked(Waiter& waiter) {
  waiter.wakeSequence.fetch_add(1, std::memory_order_release);
  if (!waiter.sleeping) {
    return;  // awake (a timer its own thread signalled): it looks again before it sleeps
  }
  syscall(SYS_futex, &waiter.wakeSequence, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void SignalLocked(KernelObject* object) {
  object->signalled = true;
  WakeWaitersLocked(object);
}

void PulseLocked(KernelObject* object) {
  SignalLocked(object);
  object->signalled = false;
}

void NudgeWaitersLocked(KernelObject* object) {
  for (WaitBlock* block = object->firstWaiter; block != nullptr; block = block->next) {
    WakeWaiterLocked(*block->waiter);
  }
}

int WaitingThreads(HANDLE handle) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  KernelObject* object = LookUpLocked(handle);
  if (object == nullptr) {
    return -1;
  }
  int waiting = 0;
  for (WaitBlock* block = object->firstWaiter; block != nullptr; block = block->next) {
    ++waiting;
  }
  return waiting;
}

}  // namespace kernel_detail

using namespace kernel_detail;

namespace {

struct EventObject final : KernelObject {
  explicit EventObject(bool isManualReset) : KernelObject(ObjectKind::kEvent, isManualReset) {}
};

template <typename Operation>
BOOL OnEvent(HANDLE event, Operation operation) {
  std::lock_guard<std::mutex> lock(TheDispatcher().mutex);
  KernelObject* object = LookUpLocked(event, ObjectKind::kEvent);
  if (object == nullptr) {
    return FALSE;
  }
  operation(object);
  return TRUE;
}

HANDLE NewEvent(BOOL manualReset, BOOL initialState, bool named) {
  if (named) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* event = new (std::nothrow) EventObject(manualReset != FALSE);
  if (event == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  event->signalled = initialState != FALSE;
  return PublishHandle(event);
}

}  // namespace

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset,
                           BOOL initialState, LPCWSTR name) {
  return NewEvent(manualReset, initialState, name != nullptr);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset,
                           BOOL initialState, LPCSTR name) {
  return NewEvent(manualReset, initialState, name != nullptr);
}

BOOL WINAPI SetEvent(HANDLE event) {
  return OnEvent(event, [](KernelObject* object) { SignalLocked(object); });
}

BOOL WINAPI ResetEvent(HANDLE event) {
  return OnEvent(event, [](KernelObject* object) { object->signalled = false; });
}

BOOL WINAPI PulseEvent(HANDLE event) {
  return OnEvent(event, [](KernelObject* object) { PulseLocked(object); });
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
  Waiter waiter;
  waiter.blocks = blocks;
  waiter.count = count;
  waiter.waitAll = waitAll != FALSE;

  DispatcherLock lock(TheDispatcher().mutex);
  for (DWORD i = 0; i < count; ++i) {
    KernelObject* object = LookUpLocked(handles[i]);
    if (object == nullptr) {
      return WAIT_FAILED;
    }
    blocks[i].waiter = &waiter;
    blocks[i].object = object;
    blocks[i].index = i;
  }
  if (waiter.waitAll && HasDuplicates(blocks, count)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  Clock::time_point due;
  bool timerPending = CatchUpLocked(waiter, &due);
  if (TrySatisfyLocked(waiter)) {
    return waiter.result;
  }
  if (milliseconds == 0) {
    return WAIT_TIMEOUT;
  }

  // The wait keeps its objects alive even if their handles are closed meanwhile.
  for (DWORD i = 0; i < count; ++i) {
    ++blocks[i].object->references;
  }
  LinkLocked(waiter);
  // A timer among the objects is served by this thread: it sleeps until the timer's due time at
  // the latest, then signals the timer itself, which completes this wait (or an earlier one).
  while (!waiter.done) {
    const bool timed = milliseconds != INFINITE;
    const uint32_t seen = waiter.wakeSequence.load(std::memory_order_acquire);
    if (!timed && !timerPending) {
      SleepLocked(waiter, seen, nullptr, lock);
    } else {
      const Clock::time_point wakeAt = timed && (!timerPending || deadline < due) ? deadline : due;
      SleepLocked(waiter, seen, &wakeAt, lock);
    }
    if (waiter.done) {
      break;
    }
    timerPending = CatchUpLocked(waiter, &due);
    if (waiter.done) {
      break;  // a timer signalled above completed this wait through its wait list
    }
    if (timed && Clock::now() >= deadline) {
      break;
    }
  }
  if (!waiter.done) {
    UnlinkLocked(waiter);
  }
  KernelObject* last[MAXIMUM_WAIT_OBJECTS];
  DWORD lastCount = 0;
  for (DWORD i = 0; i < count; ++i) {
    if (KernelObject* object = ReleaseLocked(blocks[i].object)) {
      last[lastCount++] = object;
    }
  }
  lock.unlock();
  for (DWORD i = 0; i < lastCount; ++i) {
    delete last[i];
  }
  return waiter.result;
}

}  // namespace platform
}  // namespace sonavel
