// What the simulated speakers play for a host that cannot reach the engine's own interface.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"

namespace sonavel::platform::sim {

void PlayFromEnvironment() {
  static std::once_flag started;
  std::call_once(started, [] {
    const char* const variable = std::getenv("SONAVEL_SIM_PLAY");
    if (variable == nullptr || *variable == '\0') {
      return;
    }
    const std::string what = variable;
    std::optional<Player> player =
        what == "programme" ? std::optional<Player>(Programme()) : WavFile(what, /*loop=*/true);
    if (!player) {
      return;
    }
    for (const std::string& id : Engine().EndpointIds(eRender)) {
      Engine().Play(id, *player);
    }
  });
}

}  // namespace sonavel::platform::sim
