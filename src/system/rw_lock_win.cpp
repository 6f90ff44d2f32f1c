/*
 * Forwards each lock operation to the system function held in the table given at construction, all
 * on the one lock_ that the constructor initialises.
 */
#include "system/rw_lock_win.h"

namespace sonavel {

RWLockWin::RWLockWin(const NativeRWLockFunctions& functions) : functions_(functions) {
  functions_.initialize(&lock_);
}

RWLockWin::~RWLockWin() {
  platform::DeleteSRWLock(&lock_);
}

void RWLockWin::LockExclusive() {
  functions_.acquireExclusive(&lock_);
}

void RWLockWin::UnlockExclusive() {
  functions_.releaseExclusive(&lock_);
}

void RWLockWin::LockShared() {
  functions_.acquireShared(&lock_);
}

void RWLockWin::UnlockShared() {
  functions_.releaseShared(&lock_);
}

}  // namespace sonavel
