/*
 * Keeps counts of active and waiting readers and writers under a critical section that is held
 * only inside each call, not for as long as the reader/writer lock itself is held. Unlocking wakes
 * whoever may go next.
 */
#include "system/rw_lock_generic.h"

namespace sonavel {

RWLockGeneric::RWLockGeneric()
    : lock_(NewCriticalSection()),
      readCondition_(NewConditionVariable()),
      writeCondition_(NewConditionVariable()) {}

RWLockGeneric::~RWLockGeneric() = default;

void RWLockGeneric::LockExclusive() {
  CriticalSectionScoped scope(lock_.get());
  if (writerActive_ || readersActive_ > 0) {
    // Counting this writer as waiting is what makes LockShared hold back new readers.
    ++writersWaiting_;
    // Tested again after each wake, since another thread may have taken the lock first.
    while (writerActive_ || readersActive_ > 0) {
      writeCondition_->Wait(lock_.get());
    }
    --writersWaiting_;
  }
  writerActive_ = true;
}

void RWLockGeneric::UnlockExclusive() {
  CriticalSectionScoped scope(lock_.get());
  writerActive_ = false;
  // Writers go first; readers are woken, all together, only when no writer waits.
  if (writersWaiting_ > 0) {
    writeCondition_->Wake();
  } else if (readersWaiting_ > 0) {
    readCondition_->WakeAll();
  }
}

void RWLockGeneric::LockShared() {
  CriticalSectionScoped scope(lock_.get());
  if (writerActive_ || writersWaiting_ > 0) {
    ++readersWaiting_;
    while (writerActive_ || writersWaiting_ > 0) {
      readCondition_->Wait(lock_.get());
    }
    --readersWaiting_;
  }
  ++readersActive_;
}

void RWLockGeneric::UnlockShared() {
  CriticalSectionScoped scope(lock_.get());
  --readersActive_;
  if (readersActive_ == 0 && writersWaiting_ > 0) {
    writeCondition_->Wake();
  }
}

}  // namespace sonavel
