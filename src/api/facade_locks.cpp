/*
 * Maps object addresses onto a fixed table of 64 mutexes, so unrelated objects can share one. A
 * pair of objects is locked in ascending table order, as fork preparation also does, so these
 * paths cannot deadlock each other. Around fork() the whole table is held, then released in both
 * processes, and the child's generation counter grows.
 */
#include "api/facade_locks.h"

#include <atomic>
#include <cstddef>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace sonavel {
namespace api {

namespace {

constexpr size_t kObjectLocks = 64;

std::mutex objectLocks[kObjectLocks];
std::atomic<uint32_t> forkGeneration{0};

// Address 0x12340 gives 0x1234 ^ 0x12 = 0x1226, which modulo 64 is lock 38.
size_t LockIndex(const void* object) {
  const auto address = reinterpret_cast<uintptr_t>(object);
  return static_cast<size_t>((address >> 4) ^ (address >> 12)) % kObjectLocks;
}

#ifndef _WIN32
void BeforeFork() {
  for (std::mutex& lock : objectLocks) {
    lock.lock();
  }
}

void AfterForkInParent() {
  for (std::mutex& lock : objectLocks) {
    lock.unlock();
  }
}

void AfterForkInChild() {
  forkGeneration.fetch_add(1);
  AfterForkInParent();
}
#endif

void InstallForkHandlers() {
#ifndef _WIN32
  // Registered twice, BeforeFork would lock each mutex twice and hang.
  static const bool installed = [] {
    return pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
  }();
  (void)installed;
#endif
}

}  // namespace

std::mutex& ObjectLock(const void* object) {
  return objectLocks[LockIndex(object)];
}

TwoObjectLock::TwoObjectLock(const void* first, const void* second) {
  size_t a = LockIndex(first);
  size_t b = LockIndex(second);
  if (b < a) {
    const size_t swapped = a;
    a = b;
    b = swapped;
  }
  low_ = &objectLocks[a];
  high_ = a == b ? nullptr : &objectLocks[b];
  low_->lock();
  if (high_ != nullptr) {
    high_->lock();
  }
}

TwoObjectLock::~TwoObjectLock() {
  if (high_ != nullptr) {
    high_->unlock();
  }
  low_->unlock();
}

uint32_t ForkGeneration() {
  InstallForkHandlers();
  return forkGeneration.load();
}

}  // namespace api
}  // namespace sonavel
