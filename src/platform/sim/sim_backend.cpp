#include "platform/sim/sim_backend.h"

#include "platform/sim/engine_core.h"
#include "platform/sim/objects.h"

namespace sonavel::platform::sim {
namespace {

class SimBackend final : public AudioBackend {
 public:
  const char* Name() const override { return "sim"; }

  HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) override {
    if (enumerator == nullptr) {
      return E_POINTER;
    }
    *enumerator = nullptr;
    if (HRESULT hr = InjectedFault("CoCreateInstance", nullptr); hr) {
      return hr;
    }
    EngineCore::Instance();  // the engine exists from the first enumerator on
    PlayFromEnvironment();
    *enumerator = NewDeviceEnumerator();
    return *enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
  }
};

}  // namespace

std::shared_ptr<AudioBackend> CreateSimBackend() {
  return std::make_shared<SimBackend>();
}

}  // namespace sonavel::platform::sim
