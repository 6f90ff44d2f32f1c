// The Core Audio platform on Windows: the interface identifiers the system's headers only
// declare, and the enumerator's creation (an installed backend's, else the system's).
#ifdef _WIN32
#include "platform/kernel/kernel.h"
// After windows.h: the identifiers of the headers that follow are defined here, once.
#include <initguid.h>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/com_object.h"
#include "platform/core_audio/core_audio.h"
#include "platform/core_audio/objects.h"

namespace sonavel {
namespace platform {

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsCtx, REFIID iid, void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  if (clsid == CLSID_MMDeviceEnumerator) {
    // A backend a test installed (or SONAVEL_AUDIO_BACKEND named) answers as the stand-in
    // platform's enumerator does; without one the system's audio service serves.
    std::shared_ptr<AudioBackend> backend;
    if (HRESULT hr = Guarded([&] { return CreateAudioBackend(&backend); }); FAILED(hr)) {
      return hr;
    }
    if (backend) {
      if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
      }
      if (iid != IID_IMMDeviceEnumerator && iid != IID_IUnknown) {
        return E_NOINTERFACE;
      }
      return Guarded([&] { return NewBackendEnumerator(std::move(backend), out); });
    }
  }
  return ::CoCreateInstance(clsid, outer, clsCtx, iid, out);
}

}  // namespace platform
}  // namespace sonavel
#endif  // _WIN32
