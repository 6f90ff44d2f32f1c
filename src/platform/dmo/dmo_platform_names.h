// What the voice-capture DMO stand-in needs of the Core Audio interface beyond its own
// declarations: a property store that can be written, and the calls it makes on the endpoints.
#ifndef SONAVEL_PLATFORM_DMO_DMO_PLATFORM_NAMES_H_
#define SONAVEL_PLATFORM_DMO_DMO_PLATFORM_NAMES_H_

#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {

// The DMO's property store: the platform's IPropertyStore with the SetValue the DMO needs.
class IDmoPropertyStore : public IPropertyStore {
 public:
  virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) = 0;
};

// The interfaces the DMO activates on its endpoints.
inline HRESULT CreateDmoDeviceEnumerator(IMMDeviceEnumerator** enumerator) {
  return CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                          reinterpret_cast<void**>(enumerator));
}
inline HRESULT ActivateDmoAudioClient(IMMDevice* device, IAudioClient** client) {
  return device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client));
}
inline HRESULT GetDmoCaptureClient(IAudioClient* client, IAudioCaptureClient** capture) {
  return client->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(capture));
}

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_DMO_DMO_PLATFORM_NAMES_H_
