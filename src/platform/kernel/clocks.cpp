// Clocks on steady_clock (CLOCK_MONOTONIC: since boot, like the platform's tick count).
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {
namespace {

using HundredNanoseconds = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

int64_t MillisecondsSinceClockStart() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Added to timeGetTime, so that tests can start the 32-bit clock just before its wrap.
std::atomic<uint32_t> multimediaClockOffset{0};

}  // namespace

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The count is in 100 ns ticks, the unit QueryPerformanceFrequency reports as 10,000,000 per
  // second. Change both together: a difference of 25,000 counts then still divides out to 2.5 ms.
  count->QuadPart = std::chrono::duration_cast<HundredNanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = HundredNanoseconds::period::den;
  return TRUE;
}

DWORD WINAPI GetTickCount() {
  // The cast keeps the low 32 bits, so the value returns to 0 after about 49.7 days. Unsigned
  // subtraction of two readings stays right across that point.
  return static_cast<DWORD>(MillisecondsSinceClockStart());
}

DWORD WINAPI timeGetTime() {
  return static_cast<DWORD>(MillisecondsSinceClockStart()) + multimediaClockOffset.load();
}

void WINAPI Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  // INFINITE is the largest DWORD, so without this branch the sleep would end after about 49.7
  // days. The loop never returns.
  if (milliseconds == INFINITE) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(24));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace testing {

void StartMultimediaClockAt(DWORD now) {
  // Unsigned arithmetic wraps, so a start above the current clock works too. With the clock at
  // 5000 and `now` 0xFFFFFF00, the offset is 0xFFFFEB78; timeGetTime then reads 0xFFFFFF00 and
  // reaches 0 after 256 ms.
  multimediaClockOffset = now - static_cast<DWORD>(MillisecondsSinceClockStart());
}

void ResetMultimediaClock() {
  multimediaClockOffset = 0;
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
