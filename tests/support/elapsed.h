// Elapsed time in tests that time what they wait for.
#ifndef SONAVEL_TESTS_SUPPORT_ELAPSED_H_
#define SONAVEL_TESTS_SUPPORT_ELAPSED_H_

#include <chrono>

namespace sonavel {
namespace test {

using Clock = std::chrono::steady_clock;

inline double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_ELAPSED_H_
