// A trace callback that keeps each line as delivered (terminator included) and can hold the
// writer inside the callback to let the queue fill.
#ifndef SONAVEL_TESTS_UNIT_SYSTEM_RECORDING_CALLBACK_H_
#define SONAVEL_TESTS_UNIT_SYSTEM_RECORDING_CALLBACK_H_

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "system/trace.h"

namespace sonavel {
namespace test {

struct DeliveredLine {
  TraceLevel level;
  std::string bytes;  // all `length` bytes

  std::string Text() const { return std::string(bytes.c_str()); }
};

class RecordingCallback : public TraceCallback {
 public:
  ~RecordingCallback() override = default;

  void OnTraceLine(TraceLevel level, const char* text, int length) override {
    std::unique_lock<std::mutex> lock(mutex_);
    lines_.push_back({level, std::string(text, static_cast<size_t>(length))});
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
  }

  // Makes the next delivery wait inside the callback until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }

  // True once a line whose text ends with `suffix` was delivered.
  bool WaitForLineEndingWith(const std::string& suffix, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t checked = 0;  // lines only ever grow while waiting
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (; checked < lines_.size(); ++checked) {
        const char* text = lines_[checked].bytes.c_str();
        const size_t size = strlen(text);
        if (size >= suffix.size() &&
            suffix.compare(0, suffix.size(), text + size - suffix.size(), suffix.size()) == 0) {
          return true;
        }
      }
      return false;
    });
  }

  bool WaitForCount(size_t count, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return lines_.size() >= count; });
  }

  std::vector<DeliveredLine> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DeliveredLine> lines_;
  bool holding_ = false;
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_SYSTEM_RECORDING_CALLBACK_H_
