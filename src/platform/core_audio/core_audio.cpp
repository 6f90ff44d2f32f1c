/*
 * Counts references and live objects for the Core Audio classes and, outside Windows, creates
 * objects by class id. CoCreateInstance checks its arguments, obtains the process's backend and
 * passes it to NewBackendEnumerator, which lets the backend inject a failure before the enumerator
 * is built.
 */
#include "platform/core_audio/core_audio.h"

#include <atomic>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/com_object.h"
#include "platform/core_audio/objects.h"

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
  // fetch_sub returns the old count, so the last release sees 1 and gets 0. Acquire-release
  // ordering makes other threads' earlier writes visible before the delete.
  const ULONG remaining = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (remaining == 0) {
    delete this;
  }
  return remaining;
}

HRESULT NewBackendEnumerator(std::shared_ptr<AudioBackend> backend, void** out) {
  // Every nonzero code ends the call here, success codes included, and leaves *out untouched.
  if (HRESULT hr = backend->InjectedFault("CoCreateInstance", nullptr, nullptr); hr) {
    return hr;
  }
  IMMDeviceEnumerator* enumerator = NewDeviceEnumerator(std::move(backend));
  *out = enumerator;
  return enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
}

#ifndef _WIN32
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD /*clsCtx*/, REFIID iid,
                         void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  if (outer != nullptr) {
    return CLASS_E_NOAGGREGATION;
  }
  if (clsid == CLSID_CWMAudioAEC) {
    return CreateVoiceCaptureDmo(nullptr, iid, out);
  }
  if (clsid != CLSID_MMDeviceEnumerator) {
    return REGDB_E_CLASSNOTREG;
  }
  // Checked before a backend is requested, so an unsupported interface id never triggers the
  // backend choice.
  if (iid != IID_IMMDeviceEnumerator && iid != IID_IUnknown) {
    return E_NOINTERFACE;
  }
  return Guarded([&]() -> HRESULT {
    std::shared_ptr<AudioBackend> backend;
    if (HRESULT hr = CreateAudioBackend(&backend); FAILED(hr)) {
      return hr;
    }
    return NewBackendEnumerator(std::move(backend), out);
  });
}
#endif  // !_WIN32

namespace testing {

int LiveCoreAudioObjects() {
  return liveObjects.load(std::memory_order_relaxed);
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
