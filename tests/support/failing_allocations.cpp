/*
 * Replaces the global new and delete with malloc and free so that one chosen allocation can fail.
 * A FailingAllocations instance sets a per-thread countdown that Allocate lowers and the
 * destructor clears; on null, plain new throws and the nothrow forms return it.
 */
#include "support/failing_allocations.h"

#include <cstdlib>
#include <new>

namespace sonavel::test {
namespace {

thread_local int allocationsUntilFailure = 0;  // 0: none fails

void* Allocate(std::size_t size) {
  // With nth 3 the count goes 2, 1, 0 and the third request fails; at 0 later ones succeed again.
  if (allocationsUntilFailure > 0 && --allocationsUntilFailure == 0) {
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failure.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

FailingAllocations::FailingAllocations(int nth) {
  allocationsUntilFailure = nth;
}

FailingAllocations::~FailingAllocations() {
  allocationsUntilFailure = 0;
}

}  // namespace sonavel::test

void* operator new(std::size_t size) {
  void* memory = sonavel::test::Allocate(size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

void* operator new[](std::size_t size) {
  return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return sonavel::test::Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return sonavel::test::Allocate(size);
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}

void operator delete[](void* memory) noexcept {
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
