/*
 * Passes the wait straight on to the platform's Sleep.
 */
#include "system/sleep.h"

#include "platform/kernel/kernel.h"

namespace sonavel {

void SleepMilliseconds(uint32_t milliseconds) {
  platform::Sleep(milliseconds);
}

}  // namespace sonavel
