// SimEngine: the configuration interface over the engine's shared state.
#include "platform/sim/sim_engine.h"

#include "platform/sim/engine_core.h"
#include "platform/sim/faults.h"

namespace sonavel::platform::sim {
namespace {

EngineCore& Core() {
  return EngineCore::Instance();
}

using Lock = std::lock_guard<std::mutex>;

}  // namespace

// Made at first use. The object is a front: its methods work on the process-wide EngineCore and on
// Faults().
SimEngine& Engine() {
  static SimEngine engine;
  return engine;
}

// Clears the faults first, then restores the default endpoints and zeroes the totals under one
// lock. The thread is updated last, after the lock is released.
void SimEngine::Reset() {
  Faults().Clear();
  {
    Lock lock(Core().mutex);
    Core().InstallDefaults();
    Core().counters = Counters{};
  }
  Core().UpdateThread();
}

// Holds the lock across the whole loop, so no other thread sees a half-emptied list. The loop ends
// because each RemoveLocked call takes the last endpoint off.
void SimEngine::RemoveAllEndpoints() {
  {
    Lock lock(Core().mutex);
    while (!Core().endpoints.empty()) {
      Core().RemoveLocked(Core().endpoints.back()->config.id);
    }
  }
  Core().UpdateThread();
}

bool SimEngine::AddEndpoint(const EndpointConfig& config, std::string* error) {
  Lock lock(Core().mutex);
  return Core().AddEndpointLocked(config, error);
}

bool SimEngine::RemoveEndpoint(const std::string& id) {
  // Carries the result out of the locked block, since UpdateThread runs after the lock is
  // released.
  bool removed;
  {
    Lock lock(Core().mutex);
    removed = Core().RemoveLocked(id);
  }
  Core().UpdateThread();
  return removed;
}

// Takes exactly one state; a combination of state bits is refused, although enumeration accepts
// such masks.
bool SimEngine::SetEndpointState(const std::string& id, DWORD state) {
  if (state != DEVICE_STATE_ACTIVE && state != DEVICE_STATE_DISABLED &&
      state != DEVICE_STATE_NOTPRESENT && state != DEVICE_STATE_UNPLUGGED) {
    return false;
  }
  {
    Lock lock(Core().mutex);
    std::shared_ptr<Endpoint> endpoint = Core().Find(id);
    if (!endpoint) {
      return false;
    }
    // Clients are invalidated only when the endpoint leaves the active state. Going from disabled
    // to unplugged, for instance, does not do it again.
    if (endpoint->state == DEVICE_STATE_ACTIVE && state != DEVICE_STATE_ACTIVE) {
      Core().Invalidate(*endpoint);
    }
    endpoint->state = state;
    Core().Wake();
  }
  Core().UpdateThread();
  return true;
}

bool SimEngine::Unplug(const std::string& id) {
  return SetEndpointState(id, DEVICE_STATE_UNPLUGGED);
}

// Each pair of flow and role has its own default, so setting eConsole leaves eCommunications
// alone. eAll is refused, and the endpoint's own flow must match. It need not be active.
bool SimEngine::SetDefault(EDataFlow flow, ERole role, const std::string& id) {
  if ((flow != eRender && flow != eCapture) ||
      (role != eConsole && role != eMultimedia && role != eCommunications)) {
    return false;
  }
  Lock lock(Core().mutex);
  std::shared_ptr<Endpoint> endpoint = Core().Find(id);
  if (!endpoint || endpoint->config.flow != flow) {
    return false;
  }
  Core().defaults[{flow, role}] = id;
  return true;
}

// Lists endpoints in every state, not just the active ones.
std::vector<std::string> SimEngine::EndpointIds(EDataFlow flow) const {
  Lock lock(Core().mutex);
  std::vector<std::string> ids;
  for (const auto& endpoint : Core().endpoints) {
    if (flow == eAll || endpoint->config.flow == flow) {
      ids.push_back(endpoint->config.id);
    }
  }
  return ids;
}

PlayerHandle SimEngine::Play(const std::string& endpointId, const Player& player) {
  return Play(endpointId, player, Application{});
}

// Starts the player in the endpoint's own mix rate and channel count. The result is kNoPlayer for
// an empty player, an unknown endpoint or a player that fails to start.
PlayerHandle SimEngine::Play(const std::string& endpointId, const Player& player,
                             const Application& application) {
  if (!player.definition()) {
    return kNoPlayer;
  }
  Lock lock(Core().mutex);
  std::shared_ptr<Endpoint> endpoint = Core().Find(endpointId);
  if (!endpoint) {
    return kNoPlayer;
  }
  std::unique_ptr<PlayerInstance> instance = player.definition()->Start(
      endpoint->config.mixFormat.sampleRate, endpoint->MixChannels(), endpoint->maxPeriodFrames);
  if (!instance) {
    return kNoPlayer;
  }
  // Numbered only after the instance exists, so a failed call uses up no handle.
  const PlayerHandle handle = ++Core().lastPlayer;
  // A name or a process id is enough to count as an application; with neither, no session is
  // announced.
  const bool hasApplication = !application.name.empty() || application.processId != 0;
  endpoint->players.push_back(PlayerSlot{handle, std::move(instance), hasApplication, application});
  if (hasApplication) {
    // Comes after the push_back so that it gets the stored slot rather than a temporary one.
    Core().SessionStarted(*endpoint, endpoint->players.back());
  }
  Core().Wake();
  return handle;
}

bool SimEngine::Stop(PlayerHandle handle) {
  Lock lock(Core().mutex);
  for (const auto& endpoint : Core().endpoints) {
    auto& players = endpoint->players;
    for (auto it = players.begin(); it != players.end(); ++it) {
      if (it->handle == handle) {
        // The session ends while its slot is still in the list. The return right after the erase
        // matters, since erasing invalidates the iterators of both loops over players.
        Core().SessionEnded(*endpoint, handle);
        players.erase(it);
        return true;
      }
    }
  }
  return false;
}

void SimEngine::StopAll(const std::string& endpointId) {
  Lock lock(Core().mutex);
  if (std::shared_ptr<Endpoint> endpoint = Core().Find(endpointId)) {
    // All sessions are ended first and the list is cleared afterwards, because removing slots
    // inside the loop would break the iteration.
    for (const PlayerSlot& slot : endpoint->players) {
      Core().SessionEnded(*endpoint, slot.handle);
    }
    endpoint->players.clear();
  }
}

bool SimEngine::IsPlaying(PlayerHandle handle) const {
  Lock lock(Core().mutex);
  for (const auto& endpoint : Core().endpoints) {
    for (const PlayerSlot& slot : endpoint->players) {
      if (slot.handle == handle) {
        return true;
      }
    }
  }
  return false;
}

// Links a capture endpoint to a render endpoint, or unlinks it when the render id is empty. The
// new cable is built from both mix formats and checked before it replaces the old one, so a failed
// call keeps the existing link.
bool SimEngine::ConnectCable(const std::string& captureId, const std::string& renderId) {
  Lock lock(Core().mutex);
  std::shared_ptr<Endpoint> capture = Core().Find(captureId);
  if (!capture || capture->config.flow != eCapture) {
    return false;
  }
  if (renderId.empty()) {
    capture->cable.reset();
    capture->cableSource.reset();
    return true;
  }
  std::shared_ptr<Endpoint> render = Core().Find(renderId);
  if (!render || render->config.flow != eRender) {
    return false;
  }
  auto cable = std::make_unique<Cable>(
      render->MixChannels(), render->config.mixFormat.sampleRate, render->maxPeriodFrames,
      capture->MixChannels(), capture->config.mixFormat.sampleRate, capture->maxPeriodFrames);
  if (!cable->ok()) {
    return false;
  }
  capture->cable = std::move(cable);
  capture->cableSource = render;
  Core().Wake();
  return true;
}

void SimEngine::InjectFault(const std::string& operation, HRESULT result, int times,
                            const std::string& endpointId) {
  Faults().Inject(operation, result, times, endpointId);
}

void SimEngine::ClearFaults() {
  Faults().Clear();
}

bool SimEngine::StallPackets(const std::string& endpointId, bool stalled) {
  Lock lock(Core().mutex);
  std::shared_ptr<Endpoint> endpoint = Core().Find(endpointId);
  if (!endpoint) {
    return false;
  }
  endpoint->stalled = stalled;
  Core().Wake();
  return true;
}

// Starts a fresh recording, dropping what was tapped before.
bool SimEngine::TapOutput(const std::string& endpointId, size_t maxFrames) {
  Lock lock(Core().mutex);
  std::shared_ptr<Endpoint> endpoint = Core().Find(endpointId);
  if (!endpoint) {
    return false;
  }
  endpoint->tap.clear();
  // The limit counts samples, not frames: 48000 frames of stereo make 96000. Reserving them all
  // now means that filling up to the limit needs no further allocation.
  endpoint->tapLimit = maxFrames * endpoint->MixChannels();
  endpoint->tap.reserve(endpoint->tapLimit);
  Core().Wake();
  return true;
}

// Returns a copy made under the lock, so recording may go on meanwhile. An unknown id gives an
// empty result, just like a tap that holds nothing.
std::vector<int16_t> SimEngine::TappedOutput(const std::string& endpointId) const {
  Lock lock(Core().mutex);
  std::shared_ptr<Endpoint> endpoint = Core().Find(endpointId);
  return endpoint ? endpoint->tap : std::vector<int16_t>();
}

// Either pointer may be null when the caller wants only the other value.
bool SimEngine::EndpointVolume(const std::string& endpointId, float* level, bool* mute) const {
  Lock lock(Core().mutex);
  std::shared_ptr<Endpoint> endpoint = Core().Find(endpointId);
  if (!endpoint) {
    return false;
  }
  if (level != nullptr) {
    *level = endpoint->volumeLevel;
  }
  if (mute != nullptr) {
    *mute = endpoint->volumeMute;
  }
  return true;
}

Counters SimEngine::GetCounters() const {
  Counters counters;
  {
    Lock lock(Core().mutex);
    counters = Core().counters;
  }
  // Fault hits are kept by Faults(), not by the engine, and are read after the lock is released.
  // They may therefore be slightly newer than the other numbers.
  counters.faultsHit = Faults().Hits();
  return counters;
}

// An unknown id is no error: it yields fresh counters, with only the fault hits looked up by that
// id.
Counters SimEngine::GetCounters(const std::string& endpointId) const {
  Counters counters;
  {
    Lock lock(Core().mutex);
    if (std::shared_ptr<Endpoint> endpoint = Core().Find(endpointId)) {
      counters = endpoint->counters;
    }
  }
  counters.faultsHit = Faults().Hits(endpointId);
  return counters;
}

// The totals and the counters of each endpoint are separate tallies, so both must be zeroed.
void SimEngine::ResetCounters() {
  Faults().ResetHits();
  Lock lock(Core().mutex);
  Core().counters = Counters{};
  for (const auto& endpoint : Core().endpoints) {
    endpoint->counters = Counters{};
  }
}

bool SimEngine::EngineThreadRunning() const {
  return Core().ThreadRunning();
}

// SimStream keeps this count in Start, Stop and its destructor.
int SimEngine::StartedStreams() const {
  Lock lock(Core().mutex);
  return Core().startedStreams;
}

// Counts streams from opening to destruction, whether started or not.
int SimEngine::OpenStreams() const {
  Lock lock(Core().mutex);
  return Core().openStreams;
}

}  // namespace sonavel::platform::sim
