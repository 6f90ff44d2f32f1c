// Worker threads: the run loop, stopping, names, affinity.
#include "system/thread_wrapper.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pthread.h>
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/kernel/kernel.h"
#include "support/trace_capture.h"
#include "system/event_wrapper.h"

namespace sonavel {
namespace {

using Clock = std::chrono::steady_clock;

// Takes worker threads through their life, from Start over repeated calls of the run function to
// Stop, and checks results, trace lines, names and processors. A run function gets one pointer to
// the state of its test and returns true to be called again or false to end. The fixture notes the
// threads and kernel objects before each test and compares them afterwards, so a leak fails the
// test that caused it. Plain fields that the worker writes are read only after Stop has succeeded.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct Counter {
  std::atomic<int> calls{0};
  int stopAfter = 1;
  static bool Run(void* self) {
    auto* counter = static_cast<Counter*>(self);
    // fetch_add returns the count before this call, so adding 1 gives the number of this call.
    // With stopAfter at 5, calls 1 to 4 return true and call 5 returns false.
    return counter->calls.fetch_add(1) + 1 < counter->stopAfter;
  }
};

class ThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (IsSkipped()) {
      return;  // nothing was started (and printing the reason may start a console thread)
    }
    // On Windows a thread may still be on its way out after its handle was signalled.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    // Ends as soon as the count is back at the baseline. A thread that is still there after five
    // seconds fails the expectation below instead of hanging the run.
    while (platform::testing::RunningThreads() != baselineThreads_ && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(platform::testing::RunningThreads(), baselineThreads_);
    EXPECT_EQ(platform::testing::LiveKernelObjects(), baselineObjects_);
  }

  // Taken when the fixture is constructed, before the test body, so threads that already run in
  // the process are not held against the test.
  const int baselineThreads_ = platform::testing::RunningThreads();
  const int baselineObjects_ = platform::testing::LiveKernelObjects();
};

TEST_F(ThreadTest, RunFunctionReturningFalseRunsOnce) {
  test::TraceCapture trace;
  // Declared before the wrapper and so destroyed after it: the worker has only a raw pointer to
  // this object.
  Counter counter;
  std::unique_ptr<ThreadWrapper> thread(
      NewThread(&Counter::Run, &counter, kNormalPriority, "Worker"));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  EXPECT_NE(id, 0u);
  // After this line the run function has ended the loop by itself. Stop then has nothing to wait
  // for and must return quickly.
  ASSERT_TRUE(trace.WaitFor("Thread with name:Worker stopped"));
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(thread->Stop());
  EXPECT_LT(MillisecondsSince(start), 1000);
  EXPECT_EQ(counter.calls.load(), 1);

  char idField[32];
  // The trace prints the id as its upper and lower 16 bits, each padded to five places: 65543
  // shows as 1 and 7.
  snprintf(idField, sizeof(idField), "UTILITY:%5u %5u;", id >> 16, id & 0xffff);
  const std::vector<std::string> lines = trace.Lines();
  int matched = 0;
  for (const std::string& line : lines) {
    if (line.find("Thread with name:Worker started ") != std::string::npos ||
        line.find("Thread with name:Worker stopped") != std::string::npos) {
      EXPECT_EQ(line.rfind("STATEINFO ; ", 0), 0u) << line;
      EXPECT_NE(line.find(idField), std::string::npos) << line;
      ++matched;
    }
  }
  EXPECT_EQ(matched, 2);
}

TEST_F(ThreadTest, RunsUntilTheRunFunctionStops) {
  Counter counter;
  counter.stopAfter = 5;
  // A null name is allowed, and the trace then speaks of a thread without name.
  std::unique_ptr<ThreadWrapper> thread(NewThread(&Counter::Run, &counter, kHighPriority, nullptr));
  test::TraceCapture trace;
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  ASSERT_TRUE(trace.WaitFor("Thread without name stopped"));
  EXPECT_TRUE(trace.Contains("Thread without name started"));
  EXPECT_TRUE(thread->Stop());
  EXPECT_EQ(counter.calls.load(), 5);
}

TEST_F(ThreadTest, StopEndsALoopingThread) {
  Counter counter;
  // Far more calls than the test lasts for, so the loop ends through Stop and not through the
  // return value.
  counter.stopAfter = 1 << 30;
  std::unique_ptr<ThreadWrapper> thread(NewThread(&Counter::Run, &counter, kLowPriority, "Loop"));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  unsigned int again = 0;
  EXPECT_FALSE(thread->Start(again));  // already running
  EXPECT_TRUE(thread->Stop());
  // Read once Stop has succeeded. The same number after the second Stop shows that the run
  // function was not called again.
  const int calls = counter.calls.load();
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(thread->Stop());  // already stopped
  EXPECT_EQ(counter.calls.load(), calls);
}

TEST_F(ThreadTest, StartWithoutRunFunctionFails) {
  std::unique_ptr<ThreadWrapper> thread(NewThread(nullptr, nullptr, kNormalPriority, "None"));
  unsigned int id = 0;
  EXPECT_FALSE(thread->Start(id));
  // A failed Start must leave no thread behind, and Stop on a wrapper that never started still
  // reports success.
  EXPECT_EQ(platform::testing::RunningThreads(), baselineThreads_);
  EXPECT_TRUE(thread->Stop());
}

// Holds a worker inside its run function: entered tells the test that the call has begun, release
// lets it go on. The call returns true, so a stop request has to end the loop.
struct Blocker {
  std::unique_ptr<EventWrapper> release{NewEvent()};
  std::unique_ptr<EventWrapper> entered{NewEvent()};
  static bool Run(void* self) {
    auto* blocker = static_cast<Blocker*>(self);
    blocker->entered->Set();
    blocker->release->Wait(10000);
    return true;
  }
};

TEST_F(ThreadTest, StopGivesUpOnARunFunctionThatBlocks) {
  Blocker blocker;
  std::unique_ptr<ThreadWrapper> thread(
      NewThread(&Blocker::Run, &blocker, kNormalPriority, "Blocked"));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  // Stop has to come while the worker is blocked in its call; before that it might end the loop in
  // time and succeed.
  ASSERT_EQ(blocker.entered->Wait(5000), WaitSignaled);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(thread->Stop());
  // Shows that Stop waited for the worker before it gave up. The thread is left running, hence one
  // more than the baseline below.
  EXPECT_GE(MillisecondsSince(start), 1900);
  EXPECT_EQ(platform::testing::RunningThreads(), baselineThreads_ + 1);
  // The loop ends after the current call; destroying the wrapper waits for that.
  blocker.release->Set();
  thread.reset();
}

#ifdef _WIN32
// The thread's description (Windows 10 1607 on); empty where the system keeps none.
std::string CurrentThreadName() {
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  auto getDescription = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR wide = nullptr;
  if (getDescription == nullptr || FAILED(getDescription(::GetCurrentThread(), &wide))) {
    return std::string();
  }
  // The buffer starts zeroed and one byte less than its size is offered, so the name ends in a
  // zero even when it fills the space.
  char name[64] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name, sizeof(name) - 1, nullptr, nullptr);
  ::LocalFree(wide);
  return name;
}
constexpr size_t kLongestThreadName = 63;
#else
std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}
// Linux keeps 15 characters of a thread name and a closing zero.
constexpr size_t kLongestThreadName = 15;
#endif

TEST_F(ThreadTest, NameIsPublishedToTheSystem) {
  struct Probe {
    std::string name;
    static bool Run(void* self) {
      // Runs on the worker, because CurrentThreadName asks about the calling thread.
      static_cast<Probe*>(self)->name = CurrentThreadName();
      return false;
    }
  } probe;
  std::unique_ptr<ThreadWrapper> thread(
      NewThread(&Probe::Run, &probe, kNormalPriority, "Named worker"));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  ASSERT_TRUE(thread->Stop());
  // "Named worker" has 12 characters, so both limits leave it whole; a longer name would be
  // compared only up to the limit.
  EXPECT_EQ(probe.name, std::string("Named worker").substr(0, kLongestThreadName));
}

// The processors the process may use, and those the calling thread is bound to, as bit masks.
#ifdef _WIN32
uint64_t ProcessProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  return ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) ? process : 0;
}
uint64_t CurrentThreadProcessors() {
  // The system tells a thread's mask only in exchange for a new one: set it back at once.
  const DWORD_PTR previous = ::SetThreadAffinityMask(::GetCurrentThread(), ProcessProcessors());
  // A previous mask of 0 means that the call failed and changed nothing, so there is nothing to
  // set back.
  if (previous != 0) {
    ::SetThreadAffinityMask(::GetCurrentThread(), previous);
  }
  return previous;
}
#else
uint64_t MaskOf(const cpu_set_t& set) {
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) {
    if (CPU_ISSET(i, &set)) {
      // The 1 is widened before the shift, as a plain int cannot hold the upper processors.
      // Processors 0 and 2 give 0b101.
      mask |= uint64_t{1} << i;
    }
  }
  return mask;
}
uint64_t ProcessProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // A failed query gives 0, which the affinity test takes for missing processors and skips.
  return sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? MaskOf(allowed) : 0;
}
uint64_t CurrentThreadProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return pthread_getaffinity_np(pthread_self(), sizeof(set), &set) == 0 ? MaskOf(set) : 0;
}
#endif

TEST_F(ThreadTest, AffinityForProcessors0And2) {
  // Both bits must be set: 0b1111 passes, while 0b0011 leaves 0b001 and skips the test.
  if ((ProcessProcessors() & 0b101) != 0b101) {
    GTEST_SKIP() << "needs processors 0 and 2";
  }
  struct Probe {
    std::unique_ptr<EventWrapper> go{NewEvent()};
    uint64_t set = 0;
    static bool Run(void* self) {
      auto* probe = static_cast<Probe*>(self);
      // Keeps the worker from reading its mask until SetProcessorAffinity has been called on the
      // running thread.
      probe->go->Wait(5000);
      probe->set = CurrentThreadProcessors();
      return false;
    }
  } probe;
  std::unique_ptr<ThreadWrapper> thread(NewThread(&Probe::Run, &probe, kNormalPriority, "Affine"));
  const int processors[] = {0, 2};
  EXPECT_FALSE(thread->SetProcessorAffinity(processors, 2));  // not started
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  EXPECT_TRUE(thread->SetProcessorAffinity(processors, 2));
  probe.go->Set();
  ASSERT_TRUE(thread->Stop());
  EXPECT_EQ(probe.set, uint64_t{0b101});
}

}  // namespace
}  // namespace sonavel
