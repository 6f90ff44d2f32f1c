#include "platform/backends/registry.h"

#include <cstdlib>
#include <mutex>

#ifndef _WIN32
#include "platform/pulse/pulse_backend.h"
#endif
#include "platform/sim/sim_backend.h"

namespace sonavel {
namespace platform {
namespace {

#ifndef _WIN32
constexpr int kServerProbeTimeoutMs = 300;

bool ProbePulse(std::string* reason) {
  if (pulse::PulseServerAnswers(kServerProbeTimeoutMs)) {
    return true;
  }
  *reason = "no PulseAudio server answers";
  return false;
}

std::shared_ptr<AudioBackend> CreatePulse(std::string* reason) {
  return pulse::CreatePulseBackend(reason);
}
#endif

std::shared_ptr<AudioBackend> CreateSim(std::string*) {
  return sim::CreateSimBackend();
}

// On Windows the system's own audio is the process's unless a backend is named: there the
// table has only the simulated engine (the tests' fixture).
const BackendEntry kBackends[] = {
#ifndef _WIN32
    {"pulse", &ProbePulse, &CreatePulse},
#endif
    {"sim", nullptr, &CreateSim},
};

std::mutex& InstallMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<AudioBackend>& Installed() {
  static std::shared_ptr<AudioBackend> backend;
  return backend;
}

PlatformNoteSink& NoteSink() {
  static PlatformNoteSink sink = nullptr;
  return sink;
}

const BackendEntry* Find(const std::string& name) {
  for (const BackendEntry& entry : kBackends) {
    if (name == entry.name) {
      return &entry;
    }
  }
  return nullptr;
}

// The automatic choice, made now.
std::shared_ptr<AudioBackend> ChooseAutomatically() {
  std::string reasons;
  for (const BackendEntry& entry : kBackends) {
    if (entry.probe == nullptr) {
      continue;
    }
    std::string reason;
    if (entry.probe(&reason)) {
      if (std::shared_ptr<AudioBackend> backend = entry.create(&reason)) {
        return backend;
      }
    }
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  PlatformNote(false, "no audio devices: " + reasons +
                          " (SONAVEL_AUDIO_BACKEND=sim chooses the simulated engine)");
  return CreateNoDevicesBackend();
}

// A backend by name, or null with a note and *failure set.
std::shared_ptr<AudioBackend> CreateNamed(const std::string& name, std::string* reason) {
  if (name.empty() || name == "auto") {
    return ChooseAutomatically();
  }
  const BackendEntry* entry = Find(name);
  if (entry == nullptr) {
    *reason = "unknown audio backend \"" + name + "\" (the backends are " + AudioBackendNames() +
              ", or auto)";
    return nullptr;
  }
  std::shared_ptr<AudioBackend> backend = entry->create(reason);
  if (!backend && reason->empty()) {
    *reason = std::string(entry->name) + " is not available";
  }
  return backend;
}

std::string NameFromEnvironment() {
  const char* variable = std::getenv("SONAVEL_AUDIO_BACKEND");
  return variable != nullptr ? variable : "";
}

}  // namespace

const BackendEntry* AudioBackends(size_t* count) {
  *count = sizeof kBackends / sizeof kBackends[0];
  return kBackends;
}

std::string AudioBackendNames() {
  std::string names;
  for (const BackendEntry& entry : kBackends) {
    names += (names.empty() ? "" : ", ") + std::string(entry.name);
  }
  return names;
}

void SetPlatformNoteSink(PlatformNoteSink sink) {
  std::lock_guard<std::mutex> lock(InstallMutex());
  NoteSink() = sink;
}

void PlatformNote(bool error, const std::string& text) {
  PlatformNoteSink sink;
  {
    std::lock_guard<std::mutex> lock(InstallMutex());
    sink = NoteSink();
  }
  if (sink != nullptr) {
    sink(error, text.c_str());
  }
}

void InstallAudioBackend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard<std::mutex> lock(InstallMutex());
  Installed() = std::move(backend);
}

std::shared_ptr<AudioBackend> InstalledAudioBackend() {
  std::lock_guard<std::mutex> lock(InstallMutex());
  return Installed();
}

HRESULT CreateAudioBackend(std::shared_ptr<AudioBackend>* backend) {
  *backend = InstalledAudioBackend();
  if (*backend) {
    return S_OK;
  }
  const std::string name = NameFromEnvironment();
#ifdef _WIN32
  if (name.empty() || name == "auto") {
    return S_OK;  // null: the system's audio
  }
#endif
  std::string reason;
  *backend = CreateNamed(name, &reason);
  if (*backend) {
    return S_OK;
  }
  PlatformNote(true, "SONAVEL_AUDIO_BACKEND=" + name + ": " + reason);
  // A name that exists but cannot serve now is a service that is not running; one that does
  // not exist is a class the platform does not have.
  return Find(name) != nullptr ? AUDCLNT_E_SERVICE_NOT_RUNNING : REGDB_E_CLASSNOTREG;
}

std::shared_ptr<AudioBackend> CurrentAudioBackend() {
  std::shared_ptr<AudioBackend> backend;
  if (FAILED(CreateAudioBackend(&backend))) {
    backend = CreateNoDevicesBackend();
  }
  return backend;  // on Windows null for the system's audio
}

bool SelectAudioBackend(const std::string& name, std::string* error) {
  std::string chosen = name;
  if (chosen == "auto") {
    // The process's own choice: the environment's backend, else the probe at each enumerator.
    const std::string fromEnvironment = NameFromEnvironment();
    if (fromEnvironment.empty() || fromEnvironment == "auto") {
      InstallAudioBackend(nullptr);
      return true;
    }
    chosen = fromEnvironment;
  }
  std::string reason;
  std::shared_ptr<AudioBackend> backend = CreateNamed(chosen, &reason);
  if (!backend) {
    if (error != nullptr) {
      *error = reason;
    }
    return false;
  }
  InstallAudioBackend(std::move(backend));
  return true;
}

}  // namespace platform
}  // namespace sonavel
