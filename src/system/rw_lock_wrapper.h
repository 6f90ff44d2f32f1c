// Reader/writer lock: the system's slim lock when it has one, a generic one otherwise.
#ifndef SONAVEL_SYSTEM_RW_LOCK_WRAPPER_H_
#define SONAVEL_SYSTEM_RW_LOCK_WRAPPER_H_

namespace sonavel {

class RWLockWrapper {
 public:
  virtual ~RWLockWrapper() = default;
  virtual void LockExclusive() = 0;
  virtual void UnlockExclusive() = 0;
  virtual void LockShared() = 0;
  virtual void UnlockShared() = 0;
};

RWLockWrapper* NewRWLock();

namespace testing {
// Makes NewRWLock and NewConditionVariable return the generic fallbacks while set, as on a
// system without the native primitives.
void ForceGenericSyncFallbacks(bool force);
bool GenericSyncFallbacksForced();
}  // namespace testing

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_RW_LOCK_WRAPPER_H_
