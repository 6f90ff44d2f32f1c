// What one tick of a periodic wait costs on this machine: a thread waits as the capture thread
// does, on {shutdown event, 5 ms periodic waitable timer}, and next to it the same cadence with
// the system's own means (an absolute clock_nanosleep, a condition variable's timed wait, poll on
// a periodic timerfd). The ways take turns over ten rounds, so that a change of load hits them
// alike. Prints the medians, per tick, of the waiting thread's on-CPU time and of how often it was
// put on a CPU (/proc/self/task/<tid>/schedstat), and of the whole process's CPU: all threads,
// so the platform layer's timer thread too, which the waiting thread's figure leaves out.
// The last way is no timer of the waiting thread at all: another process writes a pipe every
// period, as a sound server wakes a client that waits for its data; what the writer's timer
// costs is the writer's, not in the figures.
// Run by hand:
//   build/bench/timer_wait_bench [seconds per way, default 5]
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"

namespace {

namespace platform = sonavel::platform;

constexpr int kPeriodMs = 5;

struct ThreadTimes {
  double runNs = 0;
  double timesScheduled = 0;
};

ThreadTimes ThisThreadTimes() {
  const long tid = syscall(SYS_gettid);
  std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  ThreadTimes times;
  double waitNs = 0;
  schedstat >> times.runNs >> waitNs >> times.timesScheduled;
  return times;
}

double ProcessCpuNs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return 1e9 * (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e3 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct TickCost {
  double waiterUs = 0;
  double waiterRuns = 0;
  double processUs = 0;
};

// Runs `tick` (which blocks until the next period) on a thread of its own for `seconds`.
TickCost Measure(double seconds, const std::function<void()>& tick) {
  ThreadTimes before;
  ThreadTimes after;
  long ticks = 0;
  double processBefore = 0;
  double processAfter = 0;
  std::thread waiter([&] {
    tick();  // the first tick settles the phase
    before = ThisThreadTimes();
    processBefore = ProcessCpuNs();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      tick();
      ++ticks;
    }
    after = ThisThreadTimes();
    processAfter = ProcessCpuNs();
  });
  waiter.join();
  const double perTick = ticks > 0 ? 1.0 / ticks : 0;
  return {(after.runNs - before.runNs) * perTick / 1e3,
          (after.timesScheduled - before.timesScheduled) * perTick,
          (processAfter - processBefore) * perTick / 1e3};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Way {
  const char* name;
  std::function<void()> tick;
  std::function<void(bool)> arm;  // arms (true) and disarms what `tick` waits on
  std::vector<TickCost> costs;
};

void Idle(bool) {}

// A child process that writes one byte to `fd` every period until it is killed.
pid_t StartPeriodicWriter(int fd) {
  const pid_t pid = fork();
  if (pid != 0) {
    return pid;
  }
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  for (;;) {
    due.tv_nsec += kPeriodMs * 1000000L;
    if (due.tv_nsec >= 1000000000L) {
      due.tv_nsec -= 1000000000L;
      ++due.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    const char byte = 0;
    if (write(fd, &byte, 1) < 0 && errno != EAGAIN) {
      _exit(0);
    }
  }
}

void Drain(int fd) {
  char bytes[256];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  // Forked before any thread exists.
  int pipeFds[2] = {-1, -1};
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("pipe2");
    return 1;
  }
  const pid_t writer = StartPeriodicWriter(pipeFds[1]);
  close(pipeFds[1]);
  constexpr int kRounds = 10;
  std::printf(
      "Cost of one %d ms periodic tick: medians over %d interleaved rounds, %.1f s in "
      "all per way\n",
      kPeriodMs, kRounds, seconds);

  timespec next{};
  std::mutex mutex;
  std::condition_variable condition;
  auto nextDue = std::chrono::steady_clock::now();
  platform::HANDLE shutdown = platform::CreateEvent(nullptr, FALSE, FALSE, nullptr);
  platform::HANDLE timer = platform::CreateWaitableTimer(nullptr, FALSE, nullptr);
  const platform::HANDLE handles[2] = {shutdown, timer};

  std::vector<Way> ways;
  ways.push_back({"clock_nanosleep, absolute",
                  [&] {
                    next.tv_nsec += kPeriodMs * 1000000L;
                    if (next.tv_nsec >= 1000000000L) {
                      next.tv_nsec -= 1000000000L;
                      ++next.tv_sec;
                    }
                    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
                  },
                  Idle,
                  {}});
  ways.push_back({"condition_variable::wait_until",
                  [&] {
                    nextDue += std::chrono::milliseconds(kPeriodMs);
                    std::unique_lock<std::mutex> lock(mutex);
                    while (condition.wait_until(lock, nextDue) != std::cv_status::timeout) {
                    }
                  },
                  Idle,
                  {}});
  const int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ways.push_back({"poll {eventfd, periodic timerfd}",
                  [&] {
                    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {timerFd, POLLIN, 0}};
                    while (true) {
                      uint64_t expiries = 0;
                      if (read(timerFd, &expiries, sizeof expiries) == sizeof expiries) {
                        return;
                      }
                      poll(fds, 2, -1);
                    }
                  },
                  [&](bool on) {
                    itimerspec spec{};
                    if (on) {
                      spec.it_interval.tv_nsec = kPeriodMs * 1000000L;
                      spec.it_value.tv_nsec = kPeriodMs * 1000000L;
                    }
                    timerfd_settime(timerFd, 0, &spec, nullptr);
                  },
                  {}});
  ways.push_back({"WaitForMultipleObjects {event, timer}",
                  [&] {
                    if (platform::WaitForMultipleObjects(2, handles, FALSE, INFINITE) !=
                        WAIT_OBJECT_0 + 1) {
                      std::abort();
                    }
                  },
                  [&](bool on) {
                    if (on) {
                      platform::LARGE_INTEGER due{};
                      due.QuadPart = -int64_t{kPeriodMs} * 10000;
                      platform::SetWaitableTimer(timer, &due, kPeriodMs, nullptr, nullptr, FALSE);
                    } else {
                      platform::CancelWaitableTimer(timer);
                    }
                  },
                  {}});
  ways.push_back({"poll on a pipe another process writes",
                  [&] {
                    pollfd fd{pipeFds[0], POLLIN, 0};
                    char byte = 0;
                    while (read(pipeFds[0], &byte, 1) != 1) {
                      poll(&fd, 1, -1);
                    }
                  },
                  [&](bool on) {
                    if (on) {
                      Drain(pipeFds[0]);
                    }
                  },
                  {}});
  for (int round = 0; round < kRounds; ++round) {
    for (Way& way : ways) {
      clock_gettime(CLOCK_MONOTONIC, &next);
      nextDue = std::chrono::steady_clock::now();
      way.arm(true);
      way.costs.push_back(Measure(seconds / kRounds, way.tick));
      way.arm(false);
    }
  }
  for (const Way& way : ways) {
    std::vector<double> waiterUs;
    std::vector<double> waiterRuns;
    std::vector<double> processUs;
    for (const TickCost& cost : way.costs) {
      waiterUs.push_back(cost.waiterUs);
      waiterRuns.push_back(cost.waiterRuns);
      processUs.push_back(cost.processUs);
    }
    std::printf(
        "%-40s waiter %5.1f us (%4.2f runs) per tick, %.3f %% of a core; process %5.1f us "
        "per tick\n",
        way.name, Median(waiterUs), Median(waiterRuns), Median(waiterUs) * 1e-3 / kPeriodMs * 100.0,
        Median(processUs));
  }
  platform::CloseHandle(timer);
  platform::CloseHandle(shutdown);
  close(timerFd);
  close(wakeFd);
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  close(pipeFds[0]);
  return 0;
}
