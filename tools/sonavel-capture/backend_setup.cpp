#include "sonavel-capture/backend_setup.h"

#include <optional>

#include "platform/core_audio/backend.h"
#include "platform/sim/sim_engine.h"

namespace sonavel_capture {

namespace sim = sonavel::platform::sim;

BackendSetup::~BackendSetup() {
  for (const sim::PlayerHandle player : players_) {
    sim::Engine().Stop(player);
  }
}

bool BackendSetup::Prepare(const Options& options, std::string* error) {
  std::string reason;
  if (!sonavel::platform::SelectAudioBackend(options.backend, &reason)) {
    *error =
        "backend " + options.backend + " is not available" + (reason.empty() ? "" : ": " + reason);
    return false;
  }
  name_ = sonavel::platform::CurrentAudioBackend()->Name();
  if (name_ != "sim") {
    if (!options.play.empty()) {
      *error = "--play works only on the simulated engine (--backend sim); on " + name_ +
               ", play the file with any player while capturing";
      return false;
    }
    return true;
  }
  std::optional<sim::Player> player = sim::Programme();
  if (!options.play.empty()) {
    player = sim::WavFile(options.play, /*loop=*/true, &reason);
    if (!player) {
      *error = "cannot play " + options.play + (reason.empty() ? "" : ": " + reason);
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

}  // namespace sonavel_capture
