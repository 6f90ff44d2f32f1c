// A recursive mutual-exclusion lock behind an interface.
#ifndef SONAVEL_SYSTEM_CRITICAL_SECTION_WRAPPER_H_
#define SONAVEL_SYSTEM_CRITICAL_SECTION_WRAPPER_H_

namespace sonavel {

class CriticalSectionWrapper {
 public:
  virtual ~CriticalSectionWrapper() = default;
  virtual void Enter() = 0;
  virtual void Leave() = 0;
};

// Null only when memory is exhausted.
CriticalSectionWrapper* NewCriticalSection();

// Holds a critical section for the lifetime of a scope.
class CriticalSectionScoped {
 public:
  explicit CriticalSectionScoped(CriticalSectionWrapper* section) : section_(section) {
    section_->Enter();
  }
  ~CriticalSectionScoped() { section_->Leave(); }
  CriticalSectionScoped(const CriticalSectionScoped&) = delete;
  CriticalSectionScoped& operator=(const CriticalSectionScoped&) = delete;

 private:
  CriticalSectionWrapper* section_;
};

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_CRITICAL_SECTION_WRAPPER_H_
