// Condition variable built from events, for systems without a native one. Waiters of one
// WakeAll generation share a manual-reset event; waiters arriving after a WakeAll join the
// next generation and are not released by it.
#ifndef SONAVEL_SYSTEM_CONDITION_VARIABLE_EVENT_WIN_H_
#define SONAVEL_SYSTEM_CONDITION_VARIABLE_EVENT_WIN_H_

#include <cstdint>
#include <memory>

#include "platform/kernel/kernel.h"
#include "system/condition_variable_wrapper.h"
#include "system/critical_section_wrapper.h"

namespace sonavel {

class ConditionVariableEventWin : public ConditionVariableWrapper {
 public:
  ConditionVariableEventWin();
  ~ConditionVariableEventWin() override;
  ConditionVariableEventWin(const ConditionVariableEventWin&) = delete;
  ConditionVariableEventWin& operator=(const ConditionVariableEventWin&) = delete;

  bool Wait(CriticalSectionWrapper* lock, uint32_t milliseconds) override;
  void Wait(CriticalSectionWrapper* lock) override;
  void Wake() override;
  void WakeAll() override;

 private:
  std::unique_ptr<CriticalSectionWrapper> fieldsLock_;
  int generation_ = 0;
  int32_t waiters_[2] = {0, 0};
  platform::HANDLE wakeAllEvents_[2];  // manual reset
  platform::HANDLE wakeOneEvent_;      // auto reset
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_CONDITION_VARIABLE_EVENT_WIN_H_
