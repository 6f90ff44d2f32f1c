/*
 * Checks the locking primitives: the recursive critical section, the slim reader/writer lock and
 * the condition variable. The last two are reached as a program that probes for them would do it,
 * by looking the functions up by name in Kernel32.dll, which the fixture keeps loaded for the
 * length of a test. Exclusion is tested from a second thread, because the owner of a critical
 * section may always enter it again.
 */
#include <atomic>
#include <thread>

#include "kernel_test_support.h"

namespace sonavel {
namespace platform {
namespace {

// Returns whether the section was free for another thread. A successful entry is undone on that
// same thread, so the section is left as it was found, and the join makes `entered` ready to read.
bool TryEnterFromAnotherThread(CRITICAL_SECTION* section) {
  bool entered = false;
  std::thread([&] {
    entered = TryEnterCriticalSection(section);
    if (entered) {
      LeaveCriticalSection(section);
    }
  }).join();
  return entered;
}

TEST(CriticalSectionTest, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  ASSERT_NE(section.impl, nullptr);
  EnterCriticalSection(&section);
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  LeaveCriticalSection(&section);
  // Two entries and one leave put the depth at 1, so the section is still owned here and others
  // stay out until the second leave.
  EXPECT_FALSE(TryEnterFromAnotherThread(&section));
  LeaveCriticalSection(&section);
  EXPECT_TRUE(TryEnterFromAnotherThread(&section));
  DeleteCriticalSection(&section);
  EXPECT_EQ(section.impl, nullptr);
}

class NativeSyncTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    kernel32_ = LoadLibraryA("Kernel32.dll");
    ASSERT_NE(kernel32_, nullptr);
  }
  void TearDown() override {
    // Must come before the base TearDown, which compares the number of library handles with the
    // count taken before this library was loaded.
    EXPECT_TRUE(FreeLibrary(kernel32_));
    KernelTest::TearDown();
  }
  // Nothing ties the name to the type, so the caller has to pair each name with its matching
  // function type.
  template <typename Function>
  Function Lookup(const char* name) {
    const Function function = LookUpFunction<Function>(kernel32_, name);
    EXPECT_NE(function, nullptr) << name;
    return function;
  }

  HMODULE kernel32_ = nullptr;
};

TEST_F(NativeSyncTest, SrwLockSharesAmongReadersAndExcludesAWriter) {
  auto initialize = Lookup<sonavel::InitializeSRWLockFn>("InitializeSRWLock");
  auto lockExclusive = Lookup<sonavel::SRWLockOpFn>("AcquireSRWLockExclusive");
  auto unlockExclusive = Lookup<sonavel::SRWLockOpFn>("ReleaseSRWLockExclusive");
  auto lockShared = Lookup<sonavel::SRWLockOpFn>("AcquireSRWLockShared");
  auto unlockShared = Lookup<sonavel::SRWLockOpFn>("ReleaseSRWLockShared");
  SRWLOCK lock;
  initialize(&lock);

  lockShared(&lock);
  bool otherReaderGotIn = false;
  // The main thread keeps its shared lock throughout; if readers shut each other out, this join
  // would never return.
  std::thread([&] {
    lockShared(&lock);
    otherReaderGotIn = true;
    unlockShared(&lock);
  }).join();
  EXPECT_TRUE(otherReaderGotIn);

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lockExclusive(&lock);
    writerIn = true;
    unlockExclusive(&lock);
  });
  // Gives the writer time to reach the lock. The check below cannot fail through a slow start, as
  // the writer may not enter before unlockShared, however late it runs.
  Sleep(20);
  EXPECT_FALSE(writerIn) << "a writer entered while a reader held the lock";
  unlockShared(&lock);
  writer.join();
  EXPECT_TRUE(writerIn);
  DeleteSRWLock(&lock);
}

// `wake` and `wakeAll` have the same type, so swapping them in the initialiser would still
// compile; the order of the lookups must follow the order of these fields.
struct ConditionFunctions {
  sonavel::InitializeConditionVariableFn initialize;
  sonavel::SleepConditionVariableCSFn sleep;
  sonavel::WakeConditionVariableFn wake;
  sonavel::WakeConditionVariableFn wakeAll;
};

TEST_F(NativeSyncTest, ConditionVariableReleasesTheSectionWhileWaiting) {
  ConditionFunctions cv{
      Lookup<sonavel::InitializeConditionVariableFn>("InitializeConditionVariable"),
      Lookup<sonavel::SleepConditionVariableCSFn>("SleepConditionVariableCS"),
      Lookup<sonavel::WakeConditionVariableFn>("WakeConditionVariable"),
      Lookup<sonavel::WakeConditionVariableFn>("WakeAllConditionVariable")};
  CONDITION_VARIABLE condition;
  cv.initialize(&condition);
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);

  // Nobody wakes: false after about the time asked, holding the section again.
  EnterCriticalSection(&section);
  const double start = NowMs();
  EXPECT_FALSE(cv.sleep(&condition, &section, 30));
  EXPECT_GE(NowMs() - start, 29.0);
  EXPECT_FALSE(TryEnterFromAnotherThread(&section));
  LeaveCriticalSection(&section);

  // Waiters see the flag set under the section and woken.
  bool ready = false;
  std::atomic<int> woken{0};
  auto waitForReady = [&] {
    EnterCriticalSection(&section);
    // The flag decides and not the wake-up: a thread that arrives after wakeAll finds `ready` set
    // and never sleeps, and one woken without cause goes back to sleep.
    while (!ready) {
      cv.sleep(&condition, &section, INFINITE);
    }
    LeaveCriticalSection(&section);
    ++woken;
  };
  std::thread first(waitForReady);
  std::thread second(waitForReady);
  EnterCriticalSection(&section);
  // Set while holding the section, so no waiter can be between testing the flag and going to
  // sleep, where it would miss the wake.
  ready = true;
  cv.wakeAll(&condition);
  LeaveCriticalSection(&section);
  first.join();
  second.join();
  EXPECT_EQ(woken, 2);

  // Both earlier waiters have been joined, so nobody else reads the flag. With a single waiter
  // left, waking one thread is enough.
  ready = false;
  std::thread third(waitForReady);
  EnterCriticalSection(&section);
  ready = true;
  cv.wake(&condition);
  LeaveCriticalSection(&section);
  third.join();
  EXPECT_EQ(woken, 3);

  DeleteCriticalSection(&section);
  DeleteConditionVariable(&condition);
}

}  // namespace
}  // namespace platform
}  // namespace sonavel
