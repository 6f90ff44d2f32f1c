// The factories of the Core Audio objects written over the backend table. Each returns an
// object holding one reference for the caller, or null when out of memory.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_OBJECTS_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_OBJECTS_H_

#include <memory>

#include "platform/core_audio/backend.h"

namespace sonavel {
namespace platform {

class AudioClientObject;

IMMDeviceEnumerator* NewDeviceEnumerator(std::shared_ptr<AudioBackend> backend);
// What CoCreateInstance hands out for the backend: its injected fault, else a new enumerator in
// *out (S_OK) or E_OUTOFMEMORY. May throw std::bad_alloc (callers guard).
HRESULT NewBackendEnumerator(std::shared_ptr<AudioBackend> backend, void** out);
IMMDeviceCollection* NewDeviceCollection(std::shared_ptr<AudioBackend> backend,
                                         EndpointList endpoints);
IMMDevice* NewDevice(std::shared_ptr<AudioBackend> backend,
                     std::shared_ptr<BackendEndpoint> endpoint);
IPropertyStore* NewPropertyStore(std::shared_ptr<AudioBackend> backend,
                                 std::shared_ptr<BackendEndpoint> endpoint);
// `endpoint` is bound (BackendEndpoint::Bind).
IAudioClient* NewAudioClient(std::shared_ptr<AudioBackend> backend,
                             std::shared_ptr<BackendEndpoint> endpoint);
IAudioEndpointVolume* NewEndpointVolume(std::shared_ptr<AudioBackend> backend,
                                        std::shared_ptr<BackendEndpoint> endpoint);
IAudioSessionManager* NewSessionManager(std::shared_ptr<AudioBackend> backend,
                                        std::shared_ptr<BackendEndpoint> endpoint);
// Services keep their audio client alive.
IAudioCaptureClient* NewCaptureClient(AudioClientObject* client);
IAudioRenderClient* NewRenderClient(AudioClientObject* client);
IAudioClock* NewAudioClock(AudioClientObject* client);

// "IAudioClient" for IID_IAudioClient...; "?" for others. Names the interface asked for by
// Activate and GetService in injected faults.
const char* InterfaceName(REFIID iid);

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_OBJECTS_H_
