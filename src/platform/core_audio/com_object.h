// The base of the Core Audio objects: a thread-safe reference count starting at 1, a live-object
// count that tests read (testing::LiveCoreAudioObjects), QueryInterface for IUnknown and the
// object's own interface, and the guard that keeps exceptions from crossing the interface.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_COM_OBJECT_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_COM_OBJECT_H_

#include <new>
#include <string>
#include <utility>

#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {

inline const IID& InterfaceIdOf(IMMDeviceEnumerator*) {
  return IID_IMMDeviceEnumerator;
}
inline const IID& InterfaceIdOf(IMMDeviceCollection*) {
  return IID_IMMDeviceCollection;
}
inline const IID& InterfaceIdOf(IMMDevice*) {
  return IID_IMMDevice;
}
inline const IID& InterfaceIdOf(IPropertyStore*) {
  return IID_IPropertyStore;
}
inline const IID& InterfaceIdOf(IAudioClient*) {
  return IID_IAudioClient;
}
inline const IID& InterfaceIdOf(IAudioCaptureClient*) {
  return IID_IAudioCaptureClient;
}
inline const IID& InterfaceIdOf(IAudioRenderClient*) {
  return IID_IAudioRenderClient;
}
inline const IID& InterfaceIdOf(IAudioClock*) {
  return IID_IAudioClock;
}
inline const IID& InterfaceIdOf(IAudioEndpointVolume*) {
  return IID_IAudioEndpointVolume;
}
inline const IID& InterfaceIdOf(IAudioSessionManager*) {
  return IID_IAudioSessionManager;
}
inline const IID& InterfaceIdOf(ISimpleAudioVolume*) {
  return IID_ISimpleAudioVolume;
}

// The objects are released, never deleted through their interface: the system's interfaces
// (Windows build) have no virtual destructor, which GCC would otherwise flag in every class
// below.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
template <class Interface>
class ComObject : public Interface, public RefCountedObject {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    Interface* self = this;
    if (iid == IID_IUnknown || iid == InterfaceIdOf(self)) {
      AddRefImpl();
      *object = self;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Runs a method body, turning an allocation failure into E_OUTOFMEMORY: nothing thrown below
// may reach the caller.
template <class Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// A new object with one reference, or null when out of memory.
template <class Object, class... Arguments>
Object* NewObject(Arguments&&... arguments) {
  return new (std::nothrow) Object(std::forward<Arguments>(arguments)...);
}

// A CoTaskMemAlloc'd, zero-terminated copy of `text`; null when out of memory.
LPWSTR CoTaskMemCopy(const std::wstring& text);

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_COM_OBJECT_H_
