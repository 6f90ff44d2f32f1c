// EventWrapper over an auto-reset platform event and a multimedia timer that signals it.
#ifndef SONAVEL_SYSTEM_EVENT_WINDOWS_H_
#define SONAVEL_SYSTEM_EVENT_WINDOWS_H_

#include <atomic>
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "system/event_wrapper.h"

namespace sonavel {

class EventWindows : public EventWrapper {
 public:
  EventWindows();
  ~EventWindows() override;
  EventWindows(const EventWindows&) = delete;
  EventWindows& operator=(const EventWindows&) = delete;

  bool Set() override;
  bool Reset() override;
  EventWaitResult Wait(uint32_t milliseconds) override;
  bool StartTimer(bool periodic, uint32_t milliseconds) override;
  bool StopTimer() override;

 private:
  platform::HANDLE event_;
  std::atomic<uint32_t> timerId_{0};
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_EVENT_WINDOWS_H_
