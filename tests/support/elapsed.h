// Elapsed time in tests that time what they wait for, and the clock of the block times.
#ifndef SONAVEL_TESTS_SUPPORT_ELAPSED_H_
#define SONAVEL_TESTS_SUPPORT_ELAPSED_H_

#include <chrono>
#include <cstdint>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace test {

using Clock = std::chrono::steady_clock;

inline double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The platform's performance counter (100-ns units): the clock the library's block times use.
inline int64_t Now100ns() {
  platform::LARGE_INTEGER now{};
  platform::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_ELAPSED_H_
