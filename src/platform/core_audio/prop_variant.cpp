// The stand-in platform's property values (Windows has the system's).
#include "platform/core_audio/core_audio.h"

#ifndef _WIN32

namespace sonavel {
namespace platform {

void PropVariantInit(PROPVARIANT* value) {
  if (value == nullptr) {
    return;
  }
  value->vt = VT_EMPTY;
  value->pwszVal = nullptr;
  value->lVal = 0;
  value->boolVal = 0;
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (value == nullptr) {
    return S_OK;
  }
  if (value->vt == VT_LPWSTR) {
    CoTaskMemFree(value->pwszVal);
  }
  PropVariantInit(value);
  return S_OK;
}

}  // namespace platform
}  // namespace sonavel
#endif  // !_WIN32
