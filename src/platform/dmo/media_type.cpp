/*
 * Pairs the setup and teardown of a media type's owned parts: a zeroed format block from the COM
 * task allocator and a COM reference, with the struct itself left to the caller.
 */
#include "platform/dmo/dmo.h"

#include <cstring>

namespace sonavel {
namespace platform {

HRESULT MoInitMediaType(DMO_MEDIA_TYPE* type, DWORD formatBytes) {
  if (type == nullptr) {
    return E_POINTER;
  }
  *type = DMO_MEDIA_TYPE{};
  if (formatBytes > 0) {
    type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(formatBytes));
    if (type->pbFormat == nullptr) {
      return E_OUTOFMEMORY;
    }
    std::memset(type->pbFormat, 0, formatBytes);
  }
  // Set only once the block exists, so a failed allocation leaves a null block with length 0.
  type->cbFormat = formatBytes;
  return S_OK;
}

HRESULT MoFreeMediaType(DMO_MEDIA_TYPE* type) {
  if (type == nullptr) {
    return E_POINTER;
  }
  if (type->pbFormat != nullptr) {
    CoTaskMemFree(type->pbFormat);
    // Cleared so that a second call frees nothing twice.
    type->pbFormat = nullptr;
  }
  type->cbFormat = 0;
  if (type->pUnk != nullptr) {
    type->pUnk->Release();
    type->pUnk = nullptr;
  }
  return S_OK;
}

}  // namespace platform
}  // namespace sonavel
