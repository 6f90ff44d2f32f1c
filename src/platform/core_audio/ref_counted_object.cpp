/*
 * Counts references for the platform's objects: each starts with one, owned by its creator, and
 * deletes itself when the last is released.
 */
#include <atomic>

#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {
namespace {

std::atomic<int> liveObjects{0};

}  // namespace

RefCountedObject::RefCountedObject() : refs_(1) {
  liveObjects.fetch_add(1, std::memory_order_relaxed);
}

RefCountedObject::~RefCountedObject() {
  liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

ULONG RefCountedObject::AddRefImpl() {
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG RefCountedObject::ReleaseImpl() {
  // Acquire-release ordering makes other threads' earlier writes visible before the delete. The
  // count is kept in a local because the object may be gone at the return.
  const ULONG remaining = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining == 0) {
    delete this;
  }
  return remaining;
}

namespace testing {

int LiveCoreAudioObjects() {
  return liveObjects.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
