// ConditionVariableWrapper over the system's native condition variable.
#ifndef SONAVEL_SYSTEM_CONDITION_VARIABLE_NATIVE_WIN_H_
#define SONAVEL_SYSTEM_CONDITION_VARIABLE_NATIVE_WIN_H_

#include "platform/kernel/kernel.h"
#include "system/condition_variable_wrapper.h"
#include "system/native_sync.h"

namespace sonavel {

// Forwards waits and wakes to the native functions handed in at construction, with condition_ as
// their shared state.
class ConditionVariableNativeWin : public ConditionVariableWrapper {
 public:
  explicit ConditionVariableNativeWin(const NativeConditionVariableFunctions& functions);
  ~ConditionVariableNativeWin() override;
  ConditionVariableNativeWin(const ConditionVariableNativeWin&) = delete;
  ConditionVariableNativeWin& operator=(const ConditionVariableNativeWin&) = delete;

  // Also false, without sleeping, when lock is not a CriticalSectionWindows.
  bool Wait(CriticalSectionWrapper* lock, uint32_t milliseconds) override;
  void Wait(CriticalSectionWrapper* lock) override;
  void Wake() override;
  void WakeAll() override;

 private:
  // Held by value, so the caller's table may be a local, as in NewConditionVariable.
  const NativeConditionVariableFunctions functions_;
  // Waiters sleep on this address, so the object must outlive them.
  platform::CONDITION_VARIABLE condition_;
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_CONDITION_VARIABLE_NATIVE_WIN_H_
