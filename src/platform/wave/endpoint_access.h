// What the waveform and mixer stand-in needs of the Core Audio platform interface, in one
// place: the endpoints of a direction, their names and ids, and the objects activated on them.
// Every use of the interface's ids and property keys is in endpoint_access.cpp.
#ifndef SONAVEL_PLATFORM_WAVE_ENDPOINT_ACCESS_H_
#define SONAVEL_PLATFORM_WAVE_ENDPOINT_ACCESS_H_

#include <string>
#include <vector>

#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {
namespace wave {

struct EndpointInfo {
  std::wstring id;
  std::wstring name;
};

// The active endpoints of eRender or eCapture, in the platform's order. False (and an empty
// list) when the audio system cannot be reached.
bool ListActiveEndpoints(EDataFlow flow, std::vector<EndpointInfo>* endpoints);

// The index-th active endpoint, or the default one of `role` when index is negative. The
// caller releases it.
HRESULT OpenEndpoint(EDataFlow flow, int index, ERole role, IMMDevice** device);
// The index of the default endpoint of `role` among the active ones; false without one.
bool DefaultEndpointIndex(EDataFlow flow, ERole role, int* index);

HRESULT ActivateAudioClient(IMMDevice* device, IAudioClient** client);
HRESULT GetRenderClient(IAudioClient* client, IAudioRenderClient** render);
HRESULT GetCaptureClient(IAudioClient* client, IAudioCaptureClient** capture);
HRESULT ActivateEndpointVolume(IMMDevice* device, IAudioEndpointVolume** volume);

template <typename T>
void ReleaseAndClear(T** object) {
  if (*object != nullptr) {
    (*object)->Release();
    *object = nullptr;
  }
}

}  // namespace wave
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_WAVE_ENDPOINT_ACCESS_H_
