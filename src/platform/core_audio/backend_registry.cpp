/*
 * Holds the process's one audio backend behind a mutex. The first lookup settles it through
 * ChooseAudioBackend, and later lookups share it until an install replaces it.
 */
#include <mutex>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/backend_choice.h"

namespace sonavel {
namespace platform {
namespace {

// Stands in when no backend is linked in: no enumerator can be created.
class NoAudioBackend final : public AudioBackend {
 public:
  const char* Name() const override { return "none"; }
  HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) override {
    if (enumerator != nullptr) {
      *enumerator = nullptr;
    }
    return REGDB_E_CLASSNOTREG;
  }
};

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<AudioBackend>& InstalledBackend() {
  static std::shared_ptr<AudioBackend> backend;
  return backend;
}

}  // namespace

std::shared_ptr<AudioBackend> CurrentAudioBackend() {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  std::shared_ptr<AudioBackend>& backend = InstalledBackend();
  if (!backend) {
    // The function is declared weak, so its address is null when nothing defines it. It runs with
    // the mutex held, so it must not call back into this registry.
    if (ChooseAudioBackend) {
      backend = ChooseAudioBackend();
    }
    if (!backend) {
      backend = std::make_shared<NoAudioBackend>();
    }
  }
  return backend;
}

void InstallAudioBackend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // Installing null empties the slot, and the next lookup chooses again.
  InstalledBackend() = std::move(backend);
}

}  // namespace platform
}  // namespace sonavel
