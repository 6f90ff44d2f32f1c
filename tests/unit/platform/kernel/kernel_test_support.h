// A fixture that checks that a test left no kernel object, thread or registration behind.
#ifndef SONAVEL_TESTS_UNIT_PLATFORM_KERNEL_KERNEL_TEST_SUPPORT_H_
#define SONAVEL_TESTS_UNIT_PLATFORM_KERNEL_KERNEL_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/kernel/function_types.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_object.h"
#include "support/eventually.h"

namespace sonavel {
namespace platform {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    objects_ = testing::LiveKernelObjects();
    multimediaTimers_ = testing::LiveMultimediaTimers();
    libraries_ = testing::LiveLibraryHandles();
    registrations_ = testing::LiveMmcssRegistrations();
    comThreads_ = testing::ComInitializedThreads();
  }

  void TearDown() override {
    // Threads may still be on their way out after their handle was signalled.
    EXPECT_TRUE(::sonavel::test::Eventually([] { return testing::RunningThreads() == 0; }, 5000))
        << testing::RunningThreads() << " threads still running";
    EXPECT_EQ(testing::LiveKernelObjects(), objects_);
    EXPECT_EQ(testing::LiveMultimediaTimers(), multimediaTimers_);
    EXPECT_EQ(testing::LiveLibraryHandles(), libraries_);
    EXPECT_EQ(testing::LiveMmcssRegistrations(), registrations_);
    EXPECT_EQ(testing::ComInitializedThreads(), comThreads_);
  }

 private:
  int objects_ = 0;
  int multimediaTimers_ = 0;
  int libraries_ = 0;
  int registrations_ = 0;
  int comThreads_ = 0;
};

// Milliseconds on the steady clock, for loose timing checks.
inline double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Blocks until `count` threads wait on the handle (they block for good once they do).
inline bool AwaitWaiters(HANDLE handle, int count) {
  return ::sonavel::test::Eventually([&] { return kernel_detail::WaitingThreads(handle) >= count; },
                                     10000);
}

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_PLATFORM_KERNEL_KERNEL_TEST_SUPPORT_H_
