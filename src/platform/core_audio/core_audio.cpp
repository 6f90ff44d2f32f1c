#include "platform/core_audio/core_audio.h"

#include "platform/core_audio/backend.h"

namespace sonavel {
namespace platform {

HRESULT CoCreateInstance(ClassId clsid, void* outer, DWORD /*clsCtx*/, IMMDeviceEnumerator** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  *out = nullptr;
  if (outer != nullptr) {
    return CLASS_E_NOAGGREGATION;
  }
  if (clsid != ClassId::kMMDeviceEnumerator) {
    return REGDB_E_CLASSNOTREG;
  }
  return CurrentAudioBackend()->CreateDeviceEnumerator(out);
}

}  // namespace platform
}  // namespace sonavel
