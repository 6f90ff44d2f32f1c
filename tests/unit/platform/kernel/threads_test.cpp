/*
 * Runs real threads through the kernel layer's handle API and checks their exit codes, lifetime,
 * priority, affinity, names and ids. Most tests park a thread on an event, examine or change it
 * while it is certainly alive, then set the event and wait for it to finish. The objects handed to
 * threads live on the test's stack, so a test has to see its thread end before it returns.
 */
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kernel_test_support.h"
#include "platform/kernel/thread_name.h"

namespace sonavel {
namespace platform {
namespace {

// Shared by a test and the threads it starts. The event is manual-reset, so one SetEvent lets
// through all threads at the gate, including those that arrive later. The destructor closes the
// event, so no thread may still need it by then.
struct Gate {
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> seenId{0};
  DWORD exitCode = 42;
  ~Gate() { CloseHandle(go); }
};

DWORD WINAPI WaitAtGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  gate->seenId = GetCurrentThreadId();
  WaitForSingleObject(gate->go, INFINITE);
  return gate->exitCode;
}

using ThreadTest = KernelTest;

// Follows one thread through its life: while parked it reports STILL_ACTIVE and a zero-timeout
// wait times out; after the gate opens the handle stays signalled and yields 42, the gate's exit
// code.
TEST_F(ThreadTest, RunsAtOnceAndSignalsItsHandleWithTheExitCode) {
  Gate gate;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(testing::RunningThreads(), 1);

  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);

  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
  EXPECT_EQ(testing::RunningThreads(), 0);
  EXPECT_EQ(gate.seenId.load(), id);
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, 42u);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_FALSE(GetExitCodeThread(thread, &exitCode));
}

TEST_F(ThreadTest, ClosingTheHandleLetsTheThreadRunToItsEnd) {
  Gate gate;
  // The second argument asks for a stack of 0x100000 bytes, which is 1 MiB; the other tests pass 0
  // for the default.
  HANDLE thread = CreateThread(nullptr, 0x100000, WaitAtGate, &gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_EQ(testing::RunningThreads(), 1);
  SetEvent(gate.go);
  // With the handle closed there is nothing left to wait on, so the running count is polled. This
  // also keeps the gate alive until the thread is done with it.
  EXPECT_TRUE(::sonavel::test::Eventually([] { return testing::RunningThreads() == 0; }));
  // Joined by whoever comes next.
}

TEST_F(ThreadTest, AWaitOutlivesTheHandleOfTheThreadItWaitsFor) {
  Gate gate;
  HANDLE thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = WaitForSingleObject(thread, INFINITE); });
  // The waiter must be inside its wait before the handle is closed; otherwise the close could come
  // first and the wait would start on a dead handle.
  ASSERT_TRUE(AwaitWaiters(thread, 1));
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(gate.go);
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
}

TEST_F(ThreadTest, ManyThreadsWaitOnOneEvent) {
  Gate gate;
  HANDLE threads[16];
  for (HANDLE& thread : threads) {
    thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
  }
  SetEvent(gate.go);
  // TRUE asks for all sixteen handles, so success is WAIT_OBJECT_0 whatever order the threads end
  // in.
  EXPECT_EQ(WaitForMultipleObjects(16, threads, TRUE, 10000), WAIT_OBJECT_0);
  for (HANDLE thread : threads) {
    CloseHandle(thread);
  }
}

TEST_F(ThreadTest, PriorityIsKeptAndCheckedPerThread) {
  Gate gate;
  HANDLE thread = CreateThread(nullptr, 0, WaitAtGate, &gate, 0, nullptr);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
  EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
  // 7 is none of the named priority levels. The refusal must leave the earlier level in place,
  // which is read back below.
  EXPECT_FALSE(SetThreadPriority(thread, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
  EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_NORMAL));
  EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
  SetEvent(gate.go);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// Carries the affinity a thread sees back to the test. The mask needs no atomic because the test
// reads it after the wait on the thread's handle has succeeded.
struct AffinityProbe {
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  uint64_t maskSeen = 0;
  ~AffinityProbe() { CloseHandle(go); }
};

DWORD WINAPI ReadOwnAffinity(void* argument) {
  auto* probe = static_cast<AffinityProbe*>(argument);
  // Holds the thread until the test has set its mask; reading earlier could return the inherited
  // one.
  WaitForSingleObject(probe->go, INFINITE);
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
  // The API's mask has 64 bits, while cpu_set_t can hold more processors, so the copy stops at bit
  // 63.
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      probe->maskSeen |= uint64_t{1} << cpu;
    }
  }
  return 0;
}

TEST_F(ThreadTest, AffinityMaskIsAppliedAndThePreviousOneReturned) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  int firstCpu = 0;
  // The process may be confined to some processors, so the test picks one it is allowed to use. If
  // only 2 and 3 are allowed, firstCpu is 2 and oneCpu is 4.
  while (firstCpu < 64 && !CPU_ISSET(firstCpu, &own)) {
    ++firstCpu;
  }
  ASSERT_LT(firstCpu, 64);
  const uint64_t oneCpu = uint64_t{1} << firstCpu;

  AffinityProbe probe;
  HANDLE thread = CreateThread(nullptr, 0, ReadOwnAffinity, &probe, 0, nullptr);
  const uint64_t previous = SetThreadAffinityMask(thread, oneCpu);
  EXPECT_NE(previous & oneCpu, 0u);
  // Setting the same mask again returns the one from the call before, which shows that the first
  // call was recorded.
  EXPECT_EQ(SetThreadAffinityMask(thread, oneCpu), oneCpu);
  if (CPU_COUNT(&own) < 64) {
    EXPECT_EQ(SetThreadAffinityMask(thread, uint64_t{1} << 63), 0u) << "no such processor";
  }
  EXPECT_EQ(SetThreadAffinityMask(thread, 0), 0u);
  EXPECT_EQ(SetThreadAffinityMask(nullptr, oneCpu), 0u);
  SetEvent(probe.go);
  WaitForSingleObject(thread, INFINITE);
  // The refused calls above must not have disturbed the mask that was applied.
  EXPECT_EQ(probe.maskSeen, oneCpu);
  CloseHandle(thread);
}

DWORD WINAPI NameItself(void* argument) {
  SetCurrentThreadName("sonavel_core_audio_capture_thread");
  // Linux keeps thread names in 16 bytes including the terminator, so 15 characters remain:
  // "sonavel_core_" is 13 and "au" fills the rest. The argument must point to at least 16 bytes.
  pthread_getname_np(pthread_self(), static_cast<char*>(argument), 16);
  return 0;
}

TEST_F(ThreadTest, NameIsCutToWhatTheSystemKeeps) {
  char name[16] = {};
  HANDLE thread = CreateThread(nullptr, 0, NameItself, name, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_STREQ(name, "sonavel_core_au");
}

TEST_F(ThreadTest, CurrentThreadIdIsStableAndDistinct) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(GetCurrentThreadId(), mine);
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  // The calling thread is still running, so its id cannot have been reused for the other thread.
  EXPECT_NE(other, mine);
  EXPECT_NE(other, 0u);
}

TEST_F(ThreadTest, CreateWithoutRoutineOrWithFlagsFails) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The call above left the same error code, so it is cleared to prove that the next refusal sets
  // it again.
  SetLastError(ERROR_SUCCESS);
  // The routine would dereference its null argument, so creation has to fail before any thread
  // runs it.
  EXPECT_EQ(CreateThread(nullptr, 0, WaitAtGate, nullptr, CREATE_SUSPENDED, nullptr), nullptr)
      << "suspended starts are not offered";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace platform
}  // namespace sonavel
