// The engine's Core Audio objects, made by these factories. Each returns an object holding one
// reference for the caller, or null when out of memory.
#ifndef SONAVEL_PLATFORM_SIM_OBJECTS_H_
#define SONAVEL_PLATFORM_SIM_OBJECTS_H_

#include <memory>
#include <new>
#include <vector>

#include "platform/sim/endpoint.h"
#include "platform/sim/faults.h"

namespace sonavel::platform::sim {

class SimAudioClient;

IMMDeviceEnumerator* NewDeviceEnumerator();
IMMDeviceCollection* NewDeviceCollection(std::vector<std::shared_ptr<Endpoint>> endpoints);
IMMDevice* NewDevice(std::shared_ptr<Endpoint> endpoint);
IPropertyStore* NewPropertyStore(std::shared_ptr<Endpoint> endpoint);
IAudioClient* NewAudioClient(std::shared_ptr<Endpoint> endpoint);
IAudioEndpointVolume* NewEndpointVolume(std::shared_ptr<Endpoint> endpoint);
IAudioSessionManager* NewSessionManager(std::shared_ptr<Endpoint> endpoint);
ISimpleAudioVolume* NewSimpleAudioVolume(std::shared_ptr<Endpoint> endpoint);
// Services keep their audio client alive.
IAudioCaptureClient* NewCaptureClient(SimAudioClient* client);
IAudioRenderClient* NewRenderClient(SimAudioClient* client);
IAudioClock* NewAudioClock(SimAudioClient* client);

// The injected result for an operation on an endpoint (null: none), or S_OK.
inline HRESULT InjectedFault(const char* operation, const Endpoint* endpoint,
                             const char* qualifier = nullptr) {
  static const std::string kNoEndpoint;
  return Faults().Check(operation, qualifier,
                        endpoint != nullptr ? endpoint->config.id : kNoEndpoint);
}

const char* InterfaceName(InterfaceId iid);

// Runs a method body, turning an allocation failure into E_OUTOFMEMORY: nothing thrown here may
// reach the caller.
template <class Body>
HRESULT Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// The state of an endpoint as a client made at `generation` sees it (under the engine lock).
inline bool ClientValid(const Endpoint& endpoint, uint64_t generation) {
  return endpoint.Active() && endpoint.generation == generation;
}

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_OBJECTS_H_
