// Critical sections, reader/writer locks and condition variables, in their native and
// generic forms, and the run-time choice between them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "support/trace_capture.h"
#include "system/atomic32.h"
#include "system/condition_variable_event_win.h"
#include "system/condition_variable_native_win.h"
#include "system/condition_variable_wrapper.h"
#include "system/critical_section_windows.h"
#include "system/critical_section_wrapper.h"
#include "system/native_sync.h"
#include "system/rw_lock_generic.h"
#include "system/rw_lock_win.h"
#include "system/rw_lock_wrapper.h"
#include "system/sleep.h"

namespace sonavel {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the locks and condition variables from several threads at once and checks who gets in, who
// waits and who is released. The parameterised tests run once for each form: SetUp flips a
// process-wide switch before the test calls the factories, and TearDown flips it back. The tests
// of the generic lock record the order in which threads get in, and the lookup tests reset the
// remembered choice and count trace lines. A blocked thread cannot be observed directly, so
// several tests pause and then check that nothing has happened yet.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Long enough for a thread to reach a blocking call on a loaded machine.
void LetThreadsBlock() {
  // A thread cannot report that it has blocked, so the tests pause instead. A check that nothing
  // has happened yet means something only if the other thread got that far in this time.
  SleepMilliseconds(50);
}

// True when another thread cannot enter the section now.
bool HeldElsewhere(CriticalSectionWrapper* section) {
  bool entered = false;
  // The section lets its owner enter again, so a try on the calling thread would succeed even
  // while it is held. Only a second thread gets a useful answer.
  std::thread other([&] {
    // The cast is unchecked and relies on NewCriticalSection returning a CriticalSectionWindows.
    auto* native = static_cast<CriticalSectionWindows*>(section)->native();
    entered = platform::TryEnterCriticalSection(native);
    // A successful try makes this thread the owner. It has to leave before it ends, or the section
    // would stay held and the caller's next Enter would block.
    if (entered) {
      platform::LeaveCriticalSection(native);
    }
  });
  other.join();
  return !entered;
}

TEST(CriticalSection, IsRecursiveAndExclusive) {
  std::unique_ptr<CriticalSectionWrapper> section(NewCriticalSection());
  // Two Enters need two Leaves: after the first Leave one hold is left and others are still shut
  // out, after the second the section is free.
  section->Enter();
  section->Enter();
  section->Leave();
  EXPECT_TRUE(HeldElsewhere(section.get()));
  section->Leave();
  EXPECT_FALSE(HeldElsewhere(section.get()));

  // A plain int, so the section alone keeps the increments apart. Four threads of 20000 rounds
  // give 80000, and an overlap that loses one shows as a smaller number.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        CriticalSectionScoped scope(section.get());
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, 80000);
}

// Runs each test with the native primitives and with the generic fallbacks.
class SyncForms : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { testing::ForceGenericSyncFallbacks(GetParam()); }
  // The switch outlives the test, so it is lifted here; otherwise later tests would get the
  // generic forms too.
  void TearDown() override { testing::ForceGenericSyncFallbacks(false); }
};

// Supplies the last part of the test name, so a run with false ends in "/Native" and one with true
// in "/Generic".
std::string FormName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Generic" : "Native";
}

TEST_P(SyncForms, FactoriesReturnTheChosenForm) {
  std::unique_ptr<RWLockWrapper> lock(NewRWLock());
  std::unique_ptr<ConditionVariableWrapper> condition(NewConditionVariable());
  if (GetParam()) {
    EXPECT_NE(dynamic_cast<RWLockGeneric*>(lock.get()), nullptr);
    EXPECT_NE(dynamic_cast<ConditionVariableEventWin*>(condition.get()), nullptr);
  } else {
    EXPECT_NE(dynamic_cast<RWLockWin*>(lock.get()), nullptr);
    EXPECT_NE(dynamic_cast<ConditionVariableNativeWin*>(condition.get()), nullptr);
  }
}

TEST_P(SyncForms, RWLockWritersExcludeEveryoneReadersShare) {
  std::unique_ptr<RWLockWrapper> lock(NewRWLock());
  int value = 0;
  std::atomic<int> readersInside{0};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock->LockExclusive();
        // If two writers were inside together, both could read 7 here and both store 8, and the
        // total would fall short of 2 * 5000.
        const int before = value;
        value = before + 1;
        // Readers raise the count after LockShared and lower it before UnlockShared, so a writer
        // that holds the lock alone must see 0.
        if (readersInside.load() != 0) {
          torn = true;
        }
        lock->UnlockExclusive();
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock->LockShared();
        readersInside.fetch_add(1);
        if (value < 0) {
          torn = true;
        }
        readersInside.fetch_sub(1);
        lock->UnlockShared();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(value, 10000);
  EXPECT_FALSE(torn.load());

  // Two readers at once.
  lock->LockShared();
  // The main thread still holds the lock shared. If readers excluded each other, the join below
  // would hang rather than fail an expectation.
  std::thread second([&] {
    lock->LockShared();
    lock->UnlockShared();
  });
  second.join();
  lock->UnlockShared();
}

TEST_P(SyncForms, TimedWaitWithoutWakeTimesOutHoldingTheLock) {
  std::unique_ptr<CriticalSectionWrapper> lock(NewCriticalSection());
  std::unique_ptr<ConditionVariableWrapper> condition(NewConditionVariable());
  CriticalSectionScoped scope(lock.get());
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(condition->Wait(lock.get(), 10));
  const int64_t elapsed = MillisecondsSince(start);
  // The wait asks for 10 ms, and 8 leaves room for timer rounding. The upper limit catches a wait
  // that ignores its timeout.
  EXPECT_GE(elapsed, 8);
  EXPECT_LT(elapsed, 2000);
  // Another thread is refused, so the timed-out Wait took the section again before it returned.
  // The scope then leaves it as usual.
  EXPECT_TRUE(HeldElsewhere(lock.get()));
}

TEST_P(SyncForms, WakeReleasesOneWaiterWakeAllTheRest) {
  std::unique_ptr<CriticalSectionWrapper> lock(NewCriticalSection());
  std::unique_ptr<ConditionVariableWrapper> condition(NewConditionVariable());
  std::atomic<int> waiting{0};
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 3; ++t) {
    waiters.emplace_back([&] {
      CriticalSectionScoped scope(lock.get());
      // Raised while the lock is held, and the lock is let go only inside Wait. Once the main
      // thread has read 3 and then got the lock itself, no waiter can still be on its way to Wait
      // and miss the wake.
      waiting.fetch_add(1);
      // True means woken, false timed out. The ten seconds turn a lost wake-up into a failure
      // instead of a hang.
      EXPECT_TRUE(condition->Wait(lock.get(), 10000));
      released.fetch_add(1);
    });
  }
  while (waiting.load() < 3) {
    std::this_thread::yield();
  }
  {
    // Every waiter is inside Wait once it released the lock.
    CriticalSectionScoped scope(lock.get());
  }
  condition->Wake();
  LetThreadsBlock();
#ifdef _WIN32
  // The system's own condition variables may wake a waiter spuriously; only our forms promise
  // exactly one.
  if (!GetParam()) {
    EXPECT_GE(released.load(), 1);
  } else {
    EXPECT_EQ(released.load(), 1);
  }
#else
  EXPECT_EQ(released.load(), 1);
#endif
  // Releases however many waiters are left, two after a single exact wake. The joins then make the
  // count of 3 final.
  condition->WakeAll();
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(released.load(), 3);
}

TEST_P(SyncForms, WakeAllWithoutWaitersDoesNotReleaseALaterWaiter) {
  std::unique_ptr<CriticalSectionWrapper> lock(NewCriticalSection());
  std::unique_ptr<ConditionVariableWrapper> condition(NewConditionVariable());
  // A wake with nobody waiting must leave nothing behind. If it were kept as a set event or a
  // pending count, the Wait below would return true at once.
  condition->WakeAll();
  condition->WakeAll();
  CriticalSectionScoped scope(lock.get());
  EXPECT_FALSE(condition->Wait(lock.get(), 50));
}

// A bounded queue with several producers and consumers: a lost wake-up hangs it.
TEST_P(SyncForms, ProducersAndConsumersNeverLoseAWakeUp) {
  std::unique_ptr<CriticalSectionWrapper> lock(NewCriticalSection());
  std::unique_ptr<ConditionVariableWrapper> notEmpty(NewConditionVariable());
  std::unique_ptr<ConditionVariableWrapper> notFull(NewConditionVariable());
  constexpr int kItems = 20000;
  constexpr int kCapacity = 4;
  // The three counts are plain ints that the threads touch only under the lock. queued stays
  // between 0 and kCapacity.
  int queued = 0;
  int produced = 0;
  int consumed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      CriticalSectionScoped scope(lock.get());
      while (produced < kItems) {
        // A wake only says that something changed: another producer may fill the free place before
        // this one has the lock again, so the condition is tested anew.
        while (queued == kCapacity) {
          notFull->Wait(lock.get());
        }
        // The other producer may have made the last item while this one waited for room. Without
        // the second test, produced could reach 20001.
        if (produced < kItems) {
          ++produced;
          ++queued;
          notEmpty->Wake();
        }
      }
      notEmpty->WakeAll();
    });
    threads.emplace_back([&] {
      CriticalSectionScoped scope(lock.get());
      while (consumed < kItems) {
        // With queued at 0 the second part comes down to consumed < kItems. It lets a consumer out
        // of the wait when the other one took the last item.
        while (queued == 0 && consumed + queued < kItems) {
          // The result is not needed, as the loop looks at the counts after a wake and a timeout
          // alike. A missed wake here costs up to a second, which counts towards the time limit at
          // the end.
          notEmpty->Wait(lock.get(), 1000);
        }
        if (queued > 0) {
          --queued;
          ++consumed;
          notFull->Wake();
        }
      }
      // A consumer still waiting when the last item goes would otherwise notice only when its
      // timeout runs out.
      notEmpty->WakeAll();
    });
  }
  const Clock::time_point start = Clock::now();
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(consumed, kItems);
  EXPECT_LT(MillisecondsSince(start), 30000);
}

INSTANTIATE_TEST_SUITE_P(NativeAndGeneric, SyncForms, ::testing::Bool(), FormName);

// Order in which the threads of a test got the lock.
class Order {
 public:
  // Guarded by a mutex of its own, not by the lock under test, so the record stays intact even if
  // that lock lets two threads in. Each entry ends in a blank, as in "writer reader ".
  void Add(const std::string& who) {
    std::lock_guard<std::mutex> guard(mutex_);
    order_ += who + " ";
  }
  std::string Get() {
    std::lock_guard<std::mutex> guard(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::string order_;
};

// Forces the generic form, because the orders checked here are rules of RWLockGeneric. Windows
// promises no order for its slim reader/writer locks.
class GenericRWLock : public ::testing::Test {
 protected:
  void SetUp() override { testing::ForceGenericSyncFallbacks(true); }
  void TearDown() override { testing::ForceGenericSyncFallbacks(false); }
};

TEST_F(GenericRWLock, WaitingWriterHoldsOffNewReaders) {
  std::unique_ptr<RWLockWrapper> lock(NewRWLock());
  ASSERT_NE(dynamic_cast<RWLockGeneric*>(lock.get()), nullptr);
  Order order;
  // This shared hold keeps the writer waiting, and the pause after its start lets it queue before
  // the new reader asks.
  lock->LockShared();
  std::thread writer([&] {
    lock->LockExclusive();
    order.Add("writer");
    lock->UnlockExclusive();
  });
  LetThreadsBlock();
  std::thread reader([&] {
    lock->LockShared();
    order.Add("reader");
    lock->UnlockShared();
  });
  LetThreadsBlock();
  EXPECT_EQ(order.Get(), "");  // the new reader waits behind the writer
  lock->UnlockShared();
  writer.join();
  reader.join();
  EXPECT_EQ(order.Get(), "writer reader ");
}

TEST_F(GenericRWLock, ReleasedWriterPrefersAWaitingWriter) {
  std::unique_ptr<RWLockWrapper> lock(NewRWLock());
  Order order;
  lock->LockExclusive();
  std::thread reader([&] {
    lock->LockShared();
    order.Add("reader");
    lock->UnlockShared();
  });
  // The reader is given time to queue first, so serving in order of arrival would give "reader
  // writer " and fail the test.
  LetThreadsBlock();
  std::thread writer([&] {
    lock->LockExclusive();
    order.Add("writer");
    LetThreadsBlock();
    lock->UnlockExclusive();
  });
  LetThreadsBlock();
  lock->UnlockExclusive();
  writer.join();
  reader.join();
  EXPECT_EQ(order.Get(), "writer reader ");
}

TEST_F(GenericRWLock, LastReaderWakesOneWriter) {
  std::unique_ptr<RWLockWrapper> lock(NewRWLock());
  Order order;
  std::atomic<int> writersInside{0};
  std::atomic<bool> overlapped{false};
  // The same thread takes two shared holds before a writer exists. With a writer waiting, the
  // second call would queue behind it and never return.
  lock->LockShared();
  lock->LockShared();
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      lock->LockExclusive();
      // fetch_add returns the old value: 0 for a writer that is alone, 1 if the other is still
      // inside. The pause before the decrement gives an overlap time to show.
      if (writersInside.fetch_add(1) != 0) {
        overlapped = true;
      }
      order.Add("writer");
      LetThreadsBlock();
      writersInside.fetch_sub(1);
      lock->UnlockExclusive();
    });
  }
  LetThreadsBlock();
  lock->UnlockShared();
  LetThreadsBlock();
  EXPECT_EQ(order.Get(), "");  // one reader still holds it
  // With the last hold gone one writer gets in, and its own unlock has to let in the second;
  // otherwise a join below would hang.
  lock->UnlockShared();
  for (std::thread& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(order.Get(), "writer writer ");
  EXPECT_FALSE(overlapped.load());
}

class NativeLookup : public ::testing::Test {
 protected:
  // The trace instance makes locks of its own: look up again once it exists.
  void StartLookingUp() { testing::ResetNativeSyncChecks(); }
  // The hidden functions are shown again before the reset, so the next lookup finds them and no
  // later test inherits a remembered fallback.
  void TearDown() override {
#ifndef _WIN32
    platform::testing::HideFunction("AcquireSRWLockShared", false);
    platform::testing::HideFunction("WakeAllConditionVariable", false);
#endif
    testing::ResetNativeSyncChecks();
  }
};

TEST_F(NativeLookup, IsTracedOnceAndRemembered) {
  test::TraceCapture trace;
  StartLookingUp();
  const std::string field = "     UTILITY:         -1;";
  std::unique_ptr<RWLockWrapper> lock(NewRWLock());
  std::unique_ptr<ConditionVariableWrapper> condition(NewConditionVariable());
  // The second pair has to come from the remembered results: it must add no trace lines to the
  // counts below.
  std::unique_ptr<RWLockWrapper> second(NewRWLock());
  std::unique_ptr<ConditionVariableWrapper> secondCondition(NewConditionVariable());
  EXPECT_NE(dynamic_cast<RWLockWin*>(second.get()), nullptr);
  EXPECT_NE(dynamic_cast<ConditionVariableNativeWin*>(secondCondition.get()), nullptr);

  EXPECT_EQ(trace.Count("Loaded Kernel.dll"), 2);  // each check loads it for itself
  EXPECT_EQ(trace.Count("Loaded Native RW Lock"), 1);
  EXPECT_EQ(trace.Count("Loaded native condition variables"), 1);
  for (const std::string& line : trace.Lines()) {
    if (line.find("Loaded") != std::string::npos) {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(line.rfind("STATEINFO ; ", 0), 0u) << line;
      EXPECT_NE(line.find(field), std::string::npos) << line;
    }
  }
}

// Hiding the system's functions needs the stand-in platform.
#ifndef _WIN32
TEST_F(NativeLookup, MissingFunctionsSelectTheFallbacks) {
  // One missing function of each kind is enough to rule out the native form. Both are hidden
  // before the reset, so the first lookup after it already misses them.
  platform::testing::HideFunction("AcquireSRWLockShared", true);
  platform::testing::HideFunction("WakeAllConditionVariable", true);
  test::TraceCapture trace;
  StartLookingUp();
  std::unique_ptr<RWLockWrapper> lock(NewRWLock());
  std::unique_ptr<ConditionVariableWrapper> condition(NewConditionVariable());
  EXPECT_NE(dynamic_cast<RWLockGeneric*>(lock.get()), nullptr);
  EXPECT_NE(dynamic_cast<ConditionVariableEventWin*>(condition.get()), nullptr);
  // The library itself still loads for both checks. Only the search for the functions fails, so no
  // success line follows.
  EXPECT_EQ(trace.Count("Loaded Kernel.dll"), 2);
  EXPECT_FALSE(trace.Contains("Loaded Native RW Lock"));
  EXPECT_FALSE(trace.Contains("Loaded native condition variables"));

  // The fallback lock works on its own.
  lock->LockExclusive();
  lock->UnlockExclusive();
}
#endif

TEST(Atomic32, InterlockedOperations) {
  // Increment and Decrement return the new value, Add and Subtract the old one. Add(10) returns 5
  // and leaves 15, then Subtract(3) returns 15 and leaves 12.
  Atomic32 value(5);
  EXPECT_EQ(value.Increment(), 6);
  EXPECT_EQ(value.Decrement(), 5);
  EXPECT_EQ(value.Add(10), 5);
  EXPECT_EQ(value.Subtract(3), 15);
  // The new value comes first, then the expected one. The value is 12, so expecting 11 changes
  // nothing and expecting 12 stores 100.
  EXPECT_FALSE(value.CompareExchange(100, 11));
  EXPECT_TRUE(value.CompareExchange(100, 12));
  EXPECT_EQ(value.Value(), 100);
}

TEST(Sleep, SuspendsForAtLeastTheTime) {
  const Clock::time_point start = Clock::now();
  SleepMilliseconds(20);
  // The elapsed time is cut to whole milliseconds, so a sleep measured as 19.9 ms counts as 19.
  EXPECT_GE(MillisecondsSince(start), 19);
}

}  // namespace
}  // namespace sonavel
