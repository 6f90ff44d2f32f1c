#include <atomic>
#include <cstdlib>
#include <cwchar>

#include "platform/core_audio/com_object.h"
#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {
namespace {

std::atomic<int> liveAllocations{0};

}  // namespace

void* CoTaskMemAlloc(size_t bytes) {
  // A request for zero bytes still yields a block the caller must free.
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory != nullptr) {
    liveAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  return memory;
}

void CoTaskMemFree(void* memory) {
  if (memory == nullptr) {
    return;
  }
  liveAllocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(memory);
}

LPWSTR CoTaskMemCopy(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) {
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
  }
  return copy;
}

namespace testing {

int LiveCoTaskAllocations() {
  return liveAllocations.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
