// The few names of the platform layer that the voice-capture DMO stand-in needs in a form the
// Core Audio interface does not offer yet (interface ids by GUID, property keys by GUID and
// number, a property store that can be written, the class factory by GUID). They are gathered
// here alone, so that they follow the Core Audio interface in one place when it takes these
// shapes itself.
#ifndef SONAVEL_PLATFORM_DMO_DMO_PLATFORM_NAMES_H_
#define SONAVEL_PLATFORM_DMO_DMO_PLATFORM_NAMES_H_

#include <cstring>

#include "platform/core_audio/core_audio.h"

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif

namespace sonavel {
namespace platform {

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}
inline constexpr IID IID_IPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

// The DMO's property store: the platform's IPropertyStore calls that the DMO needs.
class IDmoPropertyStore : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) = 0;
};

// The enumerator of the process's audio backend, and the interfaces the DMO activates.
inline HRESULT CreateDmoDeviceEnumerator(IMMDeviceEnumerator** enumerator) {
  return CoCreateInstance(ClassId::kMMDeviceEnumerator, nullptr, CLSCTX_ALL, enumerator);
}
inline HRESULT ActivateDmoAudioClient(IMMDevice* device, IAudioClient** client) {
  return device->Activate(InterfaceId::kAudioClient, CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(client));
}
inline HRESULT GetDmoCaptureClient(IAudioClient* client, IAudioCaptureClient** capture) {
  return client->GetService(InterfaceId::kAudioCaptureClient, reinterpret_cast<void**>(capture));
}

// Creates the voice-capture DMO (voice_capture_dmo.cpp).
HRESULT CreateVoiceCaptureDmo(IUnknown* outer, REFIID iid, void** object);
// {745057C7-F353-4F2D-A7EE-58434477730E}
inline constexpr CLSID CLSID_CWMAudioAEC = {
    0x745057C7, 0xF353, 0x4F2D, {0xA7, 0xEE, 0x58, 0x43, 0x44, 0x77, 0x73, 0x0E}};

// Creation of a COM class by its id (here: the voice-capture DMO).
inline HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD /*clsCtx*/, REFIID iid,
                                void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  *object = nullptr;
  if (!IsEqualGUID(clsid, CLSID_CWMAudioAEC)) {
    return REGDB_E_CLASSNOTREG;
  }
  return CreateVoiceCaptureDmo(outer, iid, object);
}

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_DMO_DMO_PLATFORM_NAMES_H_
