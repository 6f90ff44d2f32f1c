/*
 * Picks the condition variable at run time: the native one when its functions are found and
 * fallbacks are not forced, otherwise the one built from events. The caller owns the result.
 */
#include "system/condition_variable_wrapper.h"

#include <new>

#include "system/condition_variable_event_win.h"
#include "system/condition_variable_native_win.h"
#include "system/native_sync.h"
#include "system/rw_lock_wrapper.h"

namespace sonavel {

ConditionVariableWrapper* NewConditionVariable() {
  NativeConditionVariableFunctions functions;
  if (!testing::GenericSyncFallbacksForced() && FindNativeConditionVariable(&functions)) {
    return new (std::nothrow) ConditionVariableNativeWin(functions);
  }
  return new (std::nothrow) ConditionVariableEventWin();
}

}  // namespace sonavel
