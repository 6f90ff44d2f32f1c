/*
 * Waiters count themselves in under fieldsLock_ before they release the caller's lock, then sleep
 * on two events: one that releases a single waiter and one that releases their whole generation.
 * WakeAll flips generation_ and signals the group gathered so far. The caller's lock is retaken
 * last, after fieldsLock_ is free.
 */
#include "system/condition_variable_event_win.h"

namespace sonavel {

ConditionVariableEventWin::ConditionVariableEventWin()
    : fieldsLock_(NewCriticalSection()),
      wakeAllEvents_{platform::CreateEvent(nullptr, TRUE, FALSE, nullptr),
                     platform::CreateEvent(nullptr, TRUE, FALSE, nullptr)},
      wakeOneEvent_(platform::CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}

ConditionVariableEventWin::~ConditionVariableEventWin() {
  platform::CloseHandle(wakeAllEvents_[0]);
  platform::CloseHandle(wakeAllEvents_[1]);
  platform::CloseHandle(wakeOneEvent_);
}

bool ConditionVariableEventWin::Wait(CriticalSectionWrapper* lock, uint32_t milliseconds) {
  int generation;
  {
    CriticalSectionScoped scope(fieldsLock_.get());
    // Waiters join the generation the next WakeAll will release.
    generation = 1 - generation_;
    // Counted before the caller's lock is released, so a Wake or WakeAll made once that lock is
    // free already sees this waiter.
    ++waiters_[generation];
  }
  lock->Leave();

  const platform::HANDLE events[2] = {wakeOneEvent_, wakeAllEvents_[generation]};
  const platform::DWORD result = platform::WaitForMultipleObjects(2, events, FALSE, milliseconds);
  {
    CriticalSectionScoped scope(fieldsLock_.get());
    --waiters_[generation];
    // The last waiter released by WakeAll closes the generation. Resetting under the lock
    // keeps a later WakeAll of the same generation from being undone.
    if (result == WAIT_OBJECT_0 + 1 && waiters_[generation] == 0) {
      platform::ResetEvent(wakeAllEvents_[generation]);
    }
  }

  lock->Enter();
  return result != WAIT_TIMEOUT;
}

void ConditionVariableEventWin::Wait(CriticalSectionWrapper* lock) {
  Wait(lock, INFINITE);
}

void ConditionVariableEventWin::Wake() {
  CriticalSectionScoped scope(fieldsLock_.get());
  // Skipped with no waiters, since the auto-reset event would stay signalled and release a later
  // one.
  if (waiters_[0] > 0 || waiters_[1] > 0) {
    platform::SetEvent(wakeOneEvent_);
  }
}

void ConditionVariableEventWin::WakeAll() {
  int generation;
  bool haveWaiters;
  {
    CriticalSectionScoped scope(fieldsLock_.get());
    // With generation_ at 0, waiters have joined group 1; the flip to 1 selects that group, and
    // later waiters join group 0.
    generation_ = 1 - generation_;
    generation = generation_;
    haveWaiters = waiters_[generation] > 0;
  }
  if (haveWaiters) {
    platform::SetEvent(wakeAllEvents_[generation]);
  }
}

}  // namespace sonavel
