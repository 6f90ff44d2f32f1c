// The simulated engine as the process's backend for a test, and the check afterwards that
// nothing the library obtained from the platform was left behind.
//
//   void SetUp() override { leaks_.Begin(); }
//   void TearDown() override {
//     ... end what the test made, check its threads ...
//     leaks_.ExpectNothingLeft();
//   }
#ifndef SONAVEL_TESTS_SUPPORT_LEAK_CHECK_H_
#define SONAVEL_TESTS_SUPPORT_LEAK_CHECK_H_

#include <gtest/gtest.h>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "support/eventually.h"

namespace sonavel {
namespace test {

// The threads running when the test began (SimLeakCheck::Begin), from which LibraryThreads
// counts.
inline int& ThreadsAtBegin() {
  static int count = 0;
  return count;
}

// The threads the library runs now. The stand-in platform counts only the threads it started
// (0 at every Begin); on Windows the system counts the process's threads, the C runtime's,
// wine's and the simulated engine's own too, so the count starts from those running at Begin
// and leaves out the engine's thread.
inline int LibraryThreads() {
#ifdef _WIN32
  return platform::testing::RunningThreads() - ThreadsAtBegin() -
         (platform::sim::Engine().EngineThreadRunning() ? 1 : 0);
#else
  return platform::testing::RunningThreads();
#endif
}

class SimLeakCheck {
 public:
  // Installs the simulated engine in its default set-up and notes the kernel objects that
  // exist already (the trace writer's, for one).
  void Begin() {
    platform::InstallAudioBackend(platform::sim::CreateSimBackend());
    platform::sim::Engine().Reset();
#ifdef _WIN32
    {
      // GoogleTest on Windows starts a thread that watches the main thread the first time a
      // test uses its thread-local state there (a scoped trace, a failure): started before the
      // count, it is not counted as the library's.
      SCOPED_TRACE("");
    }
    ThreadsAtBegin() = platform::testing::RunningThreads();
#else
    platform::testing::ResetBeepCount();  // the system's Beep keeps no count
#endif
    kernelObjectsAtStart_ = platform::testing::LiveKernelObjects();
  }

  // No started stream, platform object, task-memory block, kernel object or MMCSS
  // registration may outlive what the test made. Threads are the caller's to check: whether
  // they must be gone at once or may still be ending differs between the tests.
  void ExpectNothingLeft() const {
    EXPECT_TRUE(Eventually([] { return !platform::sim::Engine().EngineThreadRunning(); }))
        << "the engine thread still runs: a stream was left started";
    EXPECT_EQ(platform::testing::LiveCoreAudioObjects(), 0);
    EXPECT_EQ(platform::testing::LiveCoTaskAllocations(), 0);
    EXPECT_EQ(platform::testing::LiveKernelObjects(), kernelObjectsAtStart_);
#ifndef _WIN32  // the system's MMCSS keeps no count of a process's registrations
    EXPECT_EQ(platform::testing::LiveMmcssRegistrations(), 0);
#endif
  }

 private:
  int kernelObjectsAtStart_ = 0;
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_LEAK_CHECK_H_
