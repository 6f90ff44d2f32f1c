// The audio backend behind the Core Audio platform interface. One backend serves the whole
// process: the simulated engine or PulseAudio. SONAVEL_AUDIO_BACKEND=sim|pulse chooses; unset,
// PulseAudio is used when a server answers within a short time, the simulated engine otherwise.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_BACKEND_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_BACKEND_H_

#include <memory>
#include <string>

#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual const char* Name() const = 0;  // "sim" or "pulse"
  // A new enumerator with one reference for the caller.
  virtual HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) = 0;
};

// The backend in use, chosen on first use as described above. Never null.
std::shared_ptr<AudioBackend> CurrentAudioBackend();

// Replaces the process's backend (tests, tools); null returns to the automatic choice.
void InstallAudioBackend(std::shared_ptr<AudioBackend> backend);

// Chooses by name ("sim", "pulse" or "auto"); false with a reason when it is not available.
bool SelectAudioBackend(const std::string& name, std::string* error);

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_BACKEND_H_
