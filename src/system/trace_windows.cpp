/*
 * Creates the running trace instance and formats the clock parts of its output. AddTime puts two
 * clocks into one field: the system clock gives the UTC time of day, the tick counter the
 * milliseconds since the previous line. API call lines and all others keep separate previous
 * ticks, which AddTime replaces on each call and AddDateTimeInfo resets together.
 */
#include "system/trace_windows.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <new>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace {

constexpr char kBuildStamp[] = __DATE__ " " __TIME__ " r";
constexpr uint32_t kImplausibleDifference = 0x10000000;  // wrap-around or a racing line
constexpr uint32_t kLargestPrintedDifference = 99999;

// The thread-safe time conversions: the C runtime's _s forms on Windows, the POSIX _r forms
// elsewhere. On failure the record stays zeroed.
void ToUtc(time_t seconds, tm* out) {
#ifdef _WIN32
  gmtime_s(out, &seconds);
#else
  gmtime_r(&seconds, out);
#endif
}

void ToLocalTime(time_t seconds, tm* out) {
#ifdef _WIN32
  localtime_s(out, &seconds);
#else
  localtime_r(&seconds, out);
#endif
}

}  // namespace

TraceImpl* TraceImpl::Create() {
  TraceWindows* trace = new (std::nothrow) TraceWindows();
  if (trace != nullptr) {
    // Started only once the object is fully constructed, because the writer thread calls the
    // virtual functions overridden here.
    trace->StartWriter();
  }
  return trace;
}

TraceWindows::TraceWindows() = default;

TraceWindows::~TraceWindows() {
  StopWriter();
}

size_t TraceWindows::AddTime(char* out, size_t size, TraceLevel level) {
  using std::chrono::system_clock;
  const system_clock::time_point now = system_clock::now();
  const time_t seconds = system_clock::to_time_t(now);
  const auto sinceEpoch = now.time_since_epoch();
  const unsigned milliseconds = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
  tm utc = {};
  ToUtc(seconds, &utc);

  const uint32_t tickCount = platform::timeGetTime();
  std::atomic<uint32_t>& previous =
      level == kTraceApiCall ? previousApiTickCount_ : previousTickCount_;
  // Unsigned subtraction survives a counter wrap: 5 - 0xFFFFFFFB gives 10. If another thread has
  // just stored a later tick, 5000 - 5003 gives 4294967293, which the next check turns into 0.
  uint32_t difference = tickCount - previous.load(std::memory_order_relaxed);
  if (tickCount == 0 || difference >= kImplausibleDifference) {
    difference = 0;
  }
  // Keeps the number within its five columns, so the field stays 22 characters wide; a pause of
  // 150000 ms prints as 99999.
  if (difference > kLargestPrintedDifference) {
    difference = kLargestPrintedDifference;
  }
  previous.store(tickCount, std::memory_order_relaxed);

  const int written =
      snprintf(out, size, "(%2u:%2u:%2u:%3u |%5lu) ", static_cast<unsigned>(utc.tm_hour),
               static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec), milliseconds,
               static_cast<unsigned long>(difference));
  if (written < 0 || size == 0) {
    return 0;
  }
  // snprintf returns the length it wanted, not what fitted: with size 10 the 22-character field
  // yields 9.
  return static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
}

const char* TraceWindows::BuildInfo() const {
  return kBuildStamp;
}

void TraceWindows::AddDateTimeInfo(char date[21], char time[21]) {
  const uint32_t tickCount = platform::timeGetTime();
  previousApiTickCount_.store(tickCount, std::memory_order_relaxed);
  previousTickCount_.store(tickCount, std::memory_order_relaxed);

  // The parameter named time hides the C function, hence the leading ::.
  const time_t now = ::time(nullptr);
  tm local = {};
  ToLocalTime(now, &local);
  // strftime leaves the buffer's contents unspecified when it returns 0, so the text is then made
  // empty.
  if (strftime(date, 21, "%b %d %Y", &local) == 0) {
    date[0] = '\0';
  }
  if (strftime(time, 21, "%H:%M:%S", &local) == 0) {
    time[0] = '\0';
  }
}

}  // namespace sonavel
