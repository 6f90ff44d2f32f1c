#include <cstdlib>
#include <string>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/backend_choice.h"
#include "platform/sim/sim_backend.h"
#if SONAVEL_HAVE_PULSE
#include "platform/pulse/pulse_backend.h"
#endif

namespace sonavel {
namespace platform {
namespace {

constexpr int kServerProbeTimeoutMs = 300;

// Stands for a backend that was asked for by name and is not there: the enumerator cannot be
// created, so the library sees no Core Audio rather than another backend's devices.
class UnavailableBackend final : public AudioBackend {
 public:
  explicit UnavailableBackend(const char* name) : name_(name) {}
  const char* Name() const override { return name_; }
  HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) override {
    if (enumerator != nullptr) {
      *enumerator = nullptr;
    }
    return AUDCLNT_E_SERVICE_NOT_RUNNING;
  }

 private:
  const char* name_;
};

std::shared_ptr<AudioBackend> CreatePulse(std::string* error) {
#if SONAVEL_HAVE_PULSE
  return pulse::CreatePulseBackend(error);
#else
  if (error != nullptr) {
    *error = "this build has no PulseAudio support";
  }
  return nullptr;
#endif
}

bool PulseAnswers() {
#if SONAVEL_HAVE_PULSE
  return pulse::PulseServerAnswers(kServerProbeTimeoutMs);
#else
  return false;
#endif
}

std::shared_ptr<AudioBackend> ChooseAutomatically() {
  if (PulseAnswers()) {
    if (std::shared_ptr<AudioBackend> backend = CreatePulse(nullptr)) {
      return backend;
    }
  }
  return sim::CreateSimBackend();
}

// "sim" or "pulse" when SONAVEL_AUDIO_BACKEND names one, else empty (automatic).
std::string NameFromEnvironment() {
  const char* variable = std::getenv("SONAVEL_AUDIO_BACKEND");
  const std::string name = variable != nullptr ? variable : "";
  return name == "sim" || name == "pulse" ? name : std::string();
}

}  // namespace

std::shared_ptr<AudioBackend> ChooseAudioBackend() {
  const std::string name = NameFromEnvironment();
  if (name == "sim") {
    return sim::CreateSimBackend();
  }
  if (name == "pulse") {
    std::shared_ptr<AudioBackend> backend = CreatePulse(nullptr);
    return backend ? backend : std::make_shared<UnavailableBackend>("pulse");
  }
  return ChooseAutomatically();
}

bool SelectAudioBackend(const std::string& name, std::string* error) {
  // "auto" is the process's own choice: the environment's backend, else the probe.
  if (name == "auto" && !NameFromEnvironment().empty()) {
    return SelectAudioBackend(NameFromEnvironment(), error);
  }
  std::shared_ptr<AudioBackend> backend;
  if (name == "sim") {
    backend = sim::CreateSimBackend();
  } else if (name == "pulse") {
    std::string reason;
    backend = CreatePulse(&reason);
    if (!backend) {
      if (error != nullptr) {
        *error = reason.empty() ? "no PulseAudio server answers" : reason;
      }
      return false;
    }
  } else if (name == "auto") {
    backend = ChooseAutomatically();
  } else {
    if (error != nullptr) {
      *error = "unknown audio backend \"" + name + "\" (expected sim, pulse or auto)";
    }
    return false;
  }
  InstallAudioBackend(std::move(backend));
  return true;
}

}  // namespace platform
}  // namespace sonavel
