// Condition variable used with a CriticalSectionWrapper the caller holds.
#ifndef SONAVEL_SYSTEM_CONDITION_VARIABLE_WRAPPER_H_
#define SONAVEL_SYSTEM_CONDITION_VARIABLE_WRAPPER_H_

#include <cstdint>

#include "system/critical_section_wrapper.h"

namespace sonavel {

class ConditionVariableWrapper {
 public:
  virtual ~ConditionVariableWrapper() = default;
  // Releases the lock while waiting; false when the time ran out. The lock is held again on
  // return either way.
  virtual bool Wait(CriticalSectionWrapper* lock, uint32_t milliseconds) = 0;
  virtual void Wait(CriticalSectionWrapper* lock) = 0;
  virtual void Wake() = 0;
  virtual void WakeAll() = 0;
};

ConditionVariableWrapper* NewConditionVariable();

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_CONDITION_VARIABLE_WRAPPER_H_
