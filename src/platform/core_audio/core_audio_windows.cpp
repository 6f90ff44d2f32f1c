// The Core Audio platform on Windows: the interface identifiers the system's headers only
// declare, the enumerator's creation, and the platform notes' sink.
#ifdef _WIN32
#include "platform/kernel/kernel.h"
// After windows.h: the identifiers of the headers that follow are defined here, once.
#include <initguid.h>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {

namespace {

PlatformNoteSink noteSink = nullptr;

}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsCtx, REFIID iid, void** out) {
  // The system's audio service. (Installing a backend, as the tests do on the stand-in
  // platform, is not offered on Windows yet.)
  return ::CoCreateInstance(clsid, outer, clsCtx, iid, out);
}

void SetPlatformNoteSink(PlatformNoteSink sink) {
  noteSink = sink;
}

void PlatformNote(bool error, const std::string& text) {
  if (noteSink != nullptr) {
    noteSink(error, text.c_str());
  }
}

}  // namespace platform
}  // namespace sonavel
#endif  // _WIN32
