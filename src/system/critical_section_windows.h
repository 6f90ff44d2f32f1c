// CriticalSectionWrapper over one platform critical section (recursive).
#ifndef SONAVEL_SYSTEM_CRITICAL_SECTION_WINDOWS_H_
#define SONAVEL_SYSTEM_CRITICAL_SECTION_WINDOWS_H_

#include "platform/kernel/kernel.h"
#include "system/critical_section_wrapper.h"

namespace sonavel {

class CriticalSectionWindows : public CriticalSectionWrapper {
 public:
  CriticalSectionWindows();
  ~CriticalSectionWindows() override;
  CriticalSectionWindows(const CriticalSectionWindows&) = delete;
  CriticalSectionWindows& operator=(const CriticalSectionWindows&) = delete;

  void Enter() override;
  void Leave() override;

  // For the native condition variable, which sleeps on the section itself.
  platform::CRITICAL_SECTION* native() { return &section_; }

 private:
  platform::CRITICAL_SECTION section_;
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_CRITICAL_SECTION_WINDOWS_H_
