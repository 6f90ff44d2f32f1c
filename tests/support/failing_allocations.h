// Makes the n-th allocation (operator new) of the calling thread fail while an instance lives.
// The replacement operators are in failing_allocations.cpp, linked into the tests that use it.
#ifndef SONAVEL_TESTS_SUPPORT_FAILING_ALLOCATIONS_H_
#define SONAVEL_TESTS_SUPPORT_FAILING_ALLOCATIONS_H_

namespace sonavel::test {

class FailingAllocations {
 public:
  explicit FailingAllocations(int nth);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace sonavel::test

#endif  // SONAVEL_TESTS_SUPPORT_FAILING_ALLOCATIONS_H_
