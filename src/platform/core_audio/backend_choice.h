// The automatic backend choice, kept apart from the interface so that the interface builds and
// tests without the backends. backend_choice.cpp defines it; without that file the process has
// no backend unless one is installed.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_BACKEND_CHOICE_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_BACKEND_CHOICE_H_

#include <memory>

#include "platform/core_audio/backend.h"

namespace sonavel {
namespace platform {

// SONAVEL_AUDIO_BACKEND=sim|pulse; unset or "auto": PulseAudio when a server answers within
// about 300 ms, the simulated engine otherwise. Never null.
__attribute__((weak)) std::shared_ptr<AudioBackend> ChooseAudioBackend();

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_BACKEND_CHOICE_H_
