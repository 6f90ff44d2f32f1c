// RWLockWrapper over the system's slim reader/writer lock.
#ifndef SONAVEL_SYSTEM_RW_LOCK_WIN_H_
#define SONAVEL_SYSTEM_RW_LOCK_WIN_H_

#include "platform/kernel/kernel.h"
#include "system/native_sync.h"
#include "system/rw_lock_wrapper.h"

namespace sonavel {

// Needs a complete function table, as FindNativeRWLock fills in when it returns true: the pointers
// are called without a null test.
class RWLockWin : public RWLockWrapper {
 public:
  explicit RWLockWin(const NativeRWLockFunctions& functions);
  ~RWLockWin() override;
  // Not copyable, because threads block on the address of lock_.
  RWLockWin(const RWLockWin&) = delete;
  RWLockWin& operator=(const RWLockWin&) = delete;

  void LockExclusive() override;
  void UnlockExclusive() override;
  void LockShared() override;
  void UnlockShared() override;

 private:
  // The object's own copy, so the caller's table may go away after construction.
  const NativeRWLockFunctions functions_;
  platform::SRWLOCK lock_;
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_RW_LOCK_WIN_H_
