#include "sonavel-capture/backend_setup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#ifndef _WIN32
#include "platform/core_audio/backend.h"
#include "platform/sim/sim_engine.h"
#include "sonavel-capture/wav_player.h"
#endif

namespace sonavel_capture {
namespace {

// The backend the options ask for: --backend, else SONAVEL_AUDIO_BACKEND, else "auto".
std::string RequestedBackend(const Options& options, bool* fromEnvironment) {
  *fromEnvironment = false;
  if (options.backend != "auto") {
    return options.backend;
  }
  const char* variable = std::getenv("SONAVEL_AUDIO_BACKEND");
  if (variable != nullptr && *variable != '\0' && std::string(variable) != "auto") {
    *fromEnvironment = true;
    return variable;
  }
  return "auto";
}

}  // namespace

#ifdef _WIN32

// On Windows the tool captures from the system's audio service; the simulated engine and the
// PulseAudio backend belong to the Linux build.
BackendSetup::~BackendSetup() = default;

bool BackendSetup::Prepare(const Options& options, std::string* error) {
  bool fromEnvironment = false;
  const std::string requested = RequestedBackend(options, &fromEnvironment);
  if (requested != "auto") {
    *error = (fromEnvironment ? "SONAVEL_AUDIO_BACKEND=" + requested : "backend " + requested) +
             " is not available on Windows, which captures from the system's audio";
    return false;
  }
  if (!options.play.empty()) {
    *error = "--play works only on the simulated engine, which the Windows build does not have";
    return false;
  }
  name_ = "system";
  return true;
}

#else

namespace sim = sonavel::platform::sim;

BackendSetup::~BackendSetup() {
  for (const sim::PlayerHandle player : players_) {
    sim::Engine().Stop(player);
  }
}

bool BackendSetup::Choose(const Options& options, std::string* error) {
  bool fromEnvironment = false;
  const std::string requested = RequestedBackend(options, &fromEnvironment);
  std::string reason;
  if (requested == "auto") {
    // The library offers no devices when no sound server answers; the tool's own default is
    // the simulated engine, and it says so.
    if (sonavel::platform::SelectAudioBackend("pulse", &reason)) {
      return true;
    }
    std::fprintf(stderr,
                 "sonavel-capture: no sound server answers (%s); using the simulated engine\n",
                 reason.c_str());
    return sonavel::platform::SelectAudioBackend("sim", error);
  }
  if (!sonavel::platform::SelectAudioBackend(requested, &reason)) {
    *error = (fromEnvironment ? "SONAVEL_AUDIO_BACKEND=" + requested
                              : "backend " + requested + " is not available") +
             (reason.empty() ? "" : ": " + reason);
    return false;
  }
  return true;
}

bool BackendSetup::Prepare(const Options& options, std::string* error) {
  if (!Choose(options, error)) {
    return false;
  }
  name_ = sonavel::platform::CurrentAudioBackend()->Name();
  // With --render, --play is what the module's render stream plays, on any backend.
  const std::string speakersFile = options.render >= 0 ? std::string() : options.play;
  if (name_ != "sim") {
    if (!speakersFile.empty()) {
      *error = "--play works only on the simulated engine (--backend sim); on " + name_ +
               ", play the file with any player while capturing";
      return false;
    }
    return true;
  }
  std::optional<sim::Player> player = sim::Programme();
  if (!speakersFile.empty()) {
    std::string reason;
    player = StreamWavFile(speakersFile, &reason);
    if (!player) {
      *error = "cannot play " + speakersFile + ": " + reason;
      return false;
    }
  }
  // Every simulated output plays, so whichever device is captured has something to deliver.
  for (const std::string& id : sim::Engine().EndpointIds(sonavel::platform::eRender)) {
    const sim::PlayerHandle handle = sim::Engine().Play(id, *player);
    if (handle != sim::kNoPlayer) {
      players_.push_back(handle);
    }
  }
  return true;
}

#endif  // _WIN32

}  // namespace sonavel_capture
