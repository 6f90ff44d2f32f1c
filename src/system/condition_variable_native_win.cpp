#include "system/condition_variable_native_win.h"

#include "system/critical_section_windows.h"

namespace sonavel {

ConditionVariableNativeWin::ConditionVariableNativeWin(
    const NativeConditionVariableFunctions& functions)
    : functions_(functions) {
  functions_.initialize(&condition_);
}

ConditionVariableNativeWin::~ConditionVariableNativeWin() {
  platform::DeleteConditionVariable(&condition_);
}

bool ConditionVariableNativeWin::Wait(CriticalSectionWrapper* lock, uint32_t milliseconds) {
  // The native variable sleeps on the platform section itself, so only sections made by
  // NewCriticalSection can be used with it.
  auto* section = dynamic_cast<CriticalSectionWindows*>(lock);
  if (section == nullptr) {
    return false;
  }
  return functions_.sleep(&condition_, section->native(), milliseconds);
}

void ConditionVariableNativeWin::Wait(CriticalSectionWrapper* lock) {
  Wait(lock, INFINITE);
}

void ConditionVariableNativeWin::Wake() {
  functions_.wake(&condition_);
}

void ConditionVariableNativeWin::WakeAll() {
  functions_.wakeAll(&condition_);
}

}  // namespace sonavel
