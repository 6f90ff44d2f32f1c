#ifndef SONAVEL_SYSTEM_SLEEP_H_
#define SONAVEL_SYSTEM_SLEEP_H_

#include <cstdint>

namespace sonavel {

// Suspends the calling thread.
void SleepMilliseconds(uint32_t milliseconds);

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_SLEEP_H_
