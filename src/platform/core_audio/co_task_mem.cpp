#include <atomic>
#include <cstdlib>
#include <cwchar>

#include "platform/core_audio/com_object.h"
#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {
namespace {

std::atomic<int> liveAllocations{0};

#ifdef _WIN32
// The system allocates the blocks; a malloc spy (the system's own hook for this) counts those
// allocated while it is registered and not yet freed. Registered by the first count a test
// reads, never by the library itself.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // a static object, never deleted
#endif
class AllocationCounter final : public IMallocSpy {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_IMallocSpy) {
      *object = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T request) override { return request; }
  void* STDMETHODCALLTYPE PostAlloc(void* actual) override {
    if (actual != nullptr) {
      liveAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    return actual;
  }
  void* STDMETHODCALLTYPE PreFree(void* request, BOOL spyed) override {
    if (request != nullptr && spyed) {
      liveAllocations.fetch_sub(1, std::memory_order_relaxed);
    }
    return request;
  }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  // A reallocation of a null block allocates one; to zero bytes it frees the block.
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** newRequest,
                                      BOOL spyed) override {
    *newRequest = request;
    if (request != nullptr && size == 0 && spyed) {
      liveAllocations.fetch_sub(1, std::memory_order_relaxed);
    }
    reallocating = request == nullptr;
    return size;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override {
    if (reallocating && actual != nullptr) {
      liveAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    reallocating = false;
    return actual;
  }
  void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return request; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T actual, BOOL) override { return actual; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}

 private:
  static thread_local bool reallocating;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

thread_local bool AllocationCounter::reallocating = false;

void StartCounting() {
  static AllocationCounter counter;
  static const HRESULT registered = CoRegisterMallocSpy(&counter);
  (void)registered;
}
#endif  // _WIN32

}  // namespace

#ifndef _WIN32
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
#endif  // !_WIN32

LPWSTR CoTaskMemCopy(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) {
    std::wmemcpy(copy, text.c_str(), text.size() + 1);
  }
  return copy;
}

namespace testing {

int LiveCoTaskAllocations() {
#ifdef _WIN32
  StartCounting();
#endif
  return liveAllocations.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
