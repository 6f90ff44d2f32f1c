/*
 * Implements the lock by passing calls to one platform critical section that lives as long as the
 * object. A thread may enter again, but owes one Leave for each Enter.
 */
#include "system/critical_section_windows.h"

#include <new>

namespace sonavel {

CriticalSectionWindows::CriticalSectionWindows() {
  platform::InitializeCriticalSection(&section_);
}

CriticalSectionWindows::~CriticalSectionWindows() {
  platform::DeleteCriticalSection(&section_);
}

void CriticalSectionWindows::Enter() {
  platform::EnterCriticalSection(&section_);
}

void CriticalSectionWindows::Leave() {
  platform::LeaveCriticalSection(&section_);
}

CriticalSectionWrapper* NewCriticalSection() {
  return new (std::nothrow) CriticalSectionWindows();
}

}  // namespace sonavel
