/*
 * Finds endpoints in the engine's list by flow and state, by default role or by id, and wraps them
 * in collection or device objects. The three methods share one pattern: injected fault, argument
 * checks, output set to null, then a lookup under the engine lock. The lock is released before the
 * result object is created, with shared pointers keeping what was found alive.
 */
#include "platform/sim/com_object.h"
#include "platform/sim/engine_core.h"
#include "platform/sim/objects.h"

namespace sonavel::platform::sim {
namespace {

class SimDeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                             IMMDeviceCollection** devices) override {
    if (HRESULT hr = InjectedFault("IMMDeviceEnumerator::EnumAudioEndpoints", nullptr); hr) {
      return hr;
    }
    if (devices == nullptr) {
      return E_POINTER;
    }
    *devices = nullptr;
    // An empty mask or one with unknown bits is refused instead of giving an empty collection.
    if ((dataFlow != eRender && dataFlow != eCapture && dataFlow != eAll) || stateMask == 0 ||
        (stateMask & ~DEVICE_STATEMASK_ALL) != 0) {
      return E_INVALIDARG;
    }
    // Guarded wraps the part that can throw, such as the growth of the vector, because a COM
    // method must report failure through its HRESULT.
    return Guarded([&] {
      std::vector<std::shared_ptr<Endpoint>> matching;
      {
        std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
        for (const auto& endpoint : EngineCore::Instance().endpoints) {
          // The state is one bit and the mask may hold several: active (1) with unplugged (8)
          // makes 9, which matches state 1 but not disabled (2). No match still succeeds, with an
          // empty collection.
          if ((dataFlow == eAll || endpoint->config.flow == dataFlow) &&
              (endpoint->state & stateMask) != 0) {
            matching.push_back(endpoint);
          }
        }
      }
      *devices = NewDeviceCollection(std::move(matching));
      return *devices != nullptr ? S_OK : E_OUTOFMEMORY;
    });
  }

  HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** endpoint) override {
    if (HRESULT hr = InjectedFault("IMMDeviceEnumerator::GetDefaultAudioEndpoint", nullptr); hr) {
      return hr;
    }
    if (endpoint == nullptr) {
      return E_POINTER;
    }
    *endpoint = nullptr;
    // eAll is valid for enumeration but not here, since a default belongs to one flow.
    if ((dataFlow != eRender && dataFlow != eCapture) ||
        (role != eConsole && role != eMultimedia && role != eCommunications)) {
      return E_INVALIDARG;
    }
    return Guarded([&] {
      std::shared_ptr<Endpoint> found;
      {
        std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
        found = EngineCore::Instance().Default(dataFlow, role);
      }
      // Having no default for this role is a normal outcome with its own code, separate from bad
      // arguments and lack of memory.
      if (!found) {
        return E_NOTFOUND;
      }
      *endpoint = NewDevice(std::move(found));
      return *endpoint != nullptr ? S_OK : E_OUTOFMEMORY;
    });
  }

  HRESULT GetDevice(const wchar_t* id, IMMDevice** device) override {
    if (HRESULT hr = InjectedFault("IMMDeviceEnumerator::GetDevice", nullptr); hr) {
      return hr;
    }
    // Both pointers are checked before *device is written, so a null id leaves the caller's
    // variable as it was.
    if (id == nullptr || device == nullptr) {
      return E_POINTER;
    }
    *device = nullptr;
    return Guarded([&] {
      std::shared_ptr<Endpoint> found;
      {
        std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
        // The state is not tested, so an endpoint that is not active can be opened by its id;
        // Activate is where it is turned away.
        found = EngineCore::Instance().FindWide(id);
      }
      if (!found) {
        return E_NOTFOUND;
      }
      *device = NewDevice(std::move(found));
      return *device != nullptr ? S_OK : E_OUTOFMEMORY;
    });
  }
};

}  // namespace

// The enumerator keeps no state, so separate instances see the same engine.
IMMDeviceEnumerator* NewDeviceEnumerator() {
  return new (std::nothrow) SimDeviceEnumerator();
}

}  // namespace sonavel::platform::sim
