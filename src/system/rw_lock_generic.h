// Reader/writer lock built from a critical section and two condition variables, for systems
// without a native one. A waiting writer holds off new readers.
#ifndef SONAVEL_SYSTEM_RW_LOCK_GENERIC_H_
#define SONAVEL_SYSTEM_RW_LOCK_GENERIC_H_

#include <cstdint>
#include <memory>

#include "system/condition_variable_wrapper.h"
#include "system/critical_section_wrapper.h"
#include "system/rw_lock_wrapper.h"

namespace sonavel {

class RWLockGeneric : public RWLockWrapper {
 public:
  RWLockGeneric();
  ~RWLockGeneric() override;
  RWLockGeneric(const RWLockGeneric&) = delete;
  RWLockGeneric& operator=(const RWLockGeneric&) = delete;

  void LockExclusive() override;
  void UnlockExclusive() override;
  void LockShared() override;
  void UnlockShared() override;

 private:
  std::unique_ptr<CriticalSectionWrapper> lock_;
  std::unique_ptr<ConditionVariableWrapper> readCondition_;
  std::unique_ptr<ConditionVariableWrapper> writeCondition_;
  int32_t readersActive_ = 0;
  bool writerActive_ = false;
  int32_t readersWaiting_ = 0;
  int32_t writersWaiting_ = 0;
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_RW_LOCK_GENERIC_H_
