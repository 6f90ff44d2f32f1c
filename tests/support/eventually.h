// Waiting on a condition in a test, in place of a fixed sleep.
//
//   ASSERT_TRUE(sonavel::test::Eventually([&] { return blocks.load() >= 5; }));
#ifndef SONAVEL_TESTS_SUPPORT_EVENTUALLY_H_
#define SONAVEL_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <functional>
#include <thread>

namespace sonavel {
namespace test {

// Polls `done` every 2 ms until it holds or the time is up; true when it held.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool Eventually(const std::function<bool()>& done, int timeoutMs = 3000) {
  return Eventually(done, std::chrono::milliseconds(timeoutMs));
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_EVENTUALLY_H_
