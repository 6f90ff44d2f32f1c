// Collects the library's trace lines for a test: creates the trace instance, lets every level
// through and receives each written line through the trace callback.
//
//   sonavel::test::TraceCapture trace;
//   ... code under test ...
//   EXPECT_TRUE(trace.Contains("Loaded Kernel.dll"));
//
// One capture at a time: the trace instance has a single callback slot.
#ifndef SONAVEL_TESTS_SUPPORT_TRACE_CAPTURE_H_
#define SONAVEL_TESTS_SUPPORT_TRACE_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "system/trace.h"

namespace sonavel {
namespace test {

class TraceCapture {
 public:
  TraceCapture() {
    CreateTraceInstance();
    GetTraceLevelFilter(previousFilter_);
    SetTraceLevelFilter(kTraceAll);
    SetTraceCallback(&receiver_);
  }

  ~TraceCapture() {
    // The writer calls the callback under the same lock that SetTraceCallback takes, so no
    // call into this object is running once it returns.
    SetTraceCallback(nullptr);
    SetTraceLevelFilter(previousFilter_);
    ReleaseTraceInstance();
  }

  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // True once a delivered line contains text.
  bool WaitFor(const std::string& text, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return FindLocked(text); });
  }

  // Returns once every line traced before the call has been delivered (or after a few seconds
  // if the writer does not deliver).
  void Flush() {
    uint32_t filter = 0;
    GetTraceLevelFilter(filter);
    const uint32_t level = LowestTracedLevel(filter);
    if (level == kTraceNone) {
      // Nothing can be traced now; give lines queued earlier time to arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    uint64_t number;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      number = ++markersSent_;
    }
    TraceMessage(static_cast<TraceLevel>(level), kTraceUndefined, -1, "%s%p %llu", kMarker,
                 static_cast<void*>(this), static_cast<unsigned long long>(number));
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5),
                      [&] { return markersSeen_.count(number) != 0; });
    markersSeen_.erase(number);
  }

  bool Contains(const std::string& text) {
    Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return FindLocked(text);
  }

  // The number of lines containing text.
  int Count(const std::string& text) {
    Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  // All lines so far, without their line feed; the message is at the end of each line.
  std::vector<std::string> Lines() {
    Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static constexpr const char* kMarker = "TraceCapture flush marker ";

  class Receiver : public TraceCallback {
   public:
    explicit Receiver(TraceCapture* owner) : owner_(owner) {}
    ~Receiver() override = default;
    void OnTraceLine(TraceLevel /*level*/, const char* text, int length) override {
      owner_->Add(text, length);
    }

   private:
    TraceCapture* owner_;
  };

  static uint32_t LowestTracedLevel(uint32_t filter) {
    for (uint32_t bit = 1; bit <= kTraceTerseInfo; bit <<= 1) {
      if ((filter & bit) != 0) {
        return bit;
      }
    }
    return kTraceNone;
  }

  void Add(const char* text, int length) {
    size_t size = length > 0 ? strnlen(text, static_cast<size_t>(length)) : 0;
    if (size > 0 && text[size - 1] == '\n') {
      --size;
    }
    std::string line(text, size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t marker = line.find(kMarker);
      if (marker != std::string::npos) {
        // Only this capture's markers count; they are not test lines.
        char self[32];
        snprintf(self, sizeof(self), "%p ", static_cast<void*>(this));
        const size_t at = marker + strlen(kMarker);
        if (line.compare(at, strlen(self), self) == 0) {
          markersSeen_.insert(std::strtoull(line.c_str() + at + strlen(self), nullptr, 10));
        }
      } else {
        lines_.push_back(std::move(line));
      }
    }
    changed_.notify_all();
  }

  bool FindLocked(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  Receiver receiver_{this};
  uint32_t previousFilter_ = kTraceDefault;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  uint64_t markersSent_ = 0;
  std::set<uint64_t> markersSeen_;
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_TRACE_CAPTURE_H_
