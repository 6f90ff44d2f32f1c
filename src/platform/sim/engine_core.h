// The engine's shared state and its clock thread. One lock (mutex) guards every endpoint, stream
// and counter; the engine thread holds it while it processes a period, the objects' methods
// while they run.
#ifndef SONAVEL_PLATFORM_SIM_ENGINE_CORE_H_
#define SONAVEL_PLATFORM_SIM_ENGINE_CORE_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sim/endpoint.h"

namespace sonavel::platform::sim {

class EngineCore {
 public:
  static EngineCore& Instance();

  std::mutex mutex;

  // ---- Under the lock ----
  std::vector<std::shared_ptr<Endpoint>> endpoints;     // insertion order
  std::map<std::pair<int, int>, std::string> defaults;  // (flow, role) -> id
  Counters counters;
  PlayerHandle lastPlayer = kNoPlayer;
  int openStreams = 0;
  int startedStreams = 0;

  std::shared_ptr<Endpoint> Find(const std::string& id) const;
  std::shared_ptr<Endpoint> FindWide(const wchar_t* id) const;
  // The default endpoint of a flow and role, or the first active one of the flow; null if none.
  std::shared_ptr<Endpoint> Default(EDataFlow flow, ERole role) const;
  // The endpoint stops being usable for the streams it has: they stop, and their waiters wake.
  void Invalidate(Endpoint& endpoint);
  void Count(Endpoint& endpoint, uint64_t Counters::*counter, uint64_t amount);
  // Wakes the engine thread to look at a changed schedule.
  void Wake() { wake_.notify_all(); }
  // Removes every endpoint and installs the default set-up.
  void InstallDefaults();
  bool AddEndpointLocked(const EndpointConfig& config, std::string* error);
  // The endpoint leaves the engine (held devices see it as not present). False when unknown.
  bool RemoveLocked(const std::string& id);
  // A player of an application started: loopback streams waiting for that application hear it.
  void SessionStarted(Endpoint& endpoint, const PlayerSlot& player);
  // A player stopped or finished: the loopback streams of its session end, or wait for the
  // application's next player.
  void SessionEnded(Endpoint& endpoint, PlayerHandle player);

  // ---- Without the lock ----
  // Starts or joins the engine thread as the number of started streams asks.
  // False when a thread was needed and could not be started.
  bool UpdateThread();
  bool ThreadRunning();

  ~EngineCore();

 private:
  EngineCore();
  void Run();
  void Schedule(Endpoint& endpoint, std::chrono::steady_clock::time_point origin);
  void RunDuePeriods(Endpoint& endpoint, std::chrono::steady_clock::time_point now);
  void ProcessRenderPeriod(Endpoint& endpoint, std::chrono::steady_clock::time_point end);
  void ProcessCapturePeriod(Endpoint& endpoint, std::chrono::steady_clock::time_point end);
  // Adds the endpoint's players into `mix`; true when any played.
  // A player whose session a started loopback stream captures is mixed through sessionMix and
  // delivered to those streams (their period ends at endQpc).
  bool MixPlayers(Endpoint& endpoint, float* mix, size_t frames, int64_t endQpc);
  bool SessionCaptured(const Endpoint& endpoint, PlayerHandle player) const;
  void Deliver(Endpoint& endpoint, Stream& stream, const float* signal, size_t frames, bool silent,
               int64_t endQpc);
  void Signal(Endpoint& endpoint, Stream& stream);
  void Tap(Endpoint& endpoint, const float* mix, size_t frames);
  bool HasNothingToDo(const Endpoint& endpoint) const;
  int64_t QpcAt(std::chrono::steady_clock::time_point time) const;

  std::mutex threadControl_;  // serialises starting and joining the thread
  std::thread thread_;
  std::condition_variable wake_;
  bool stopRequested_ = false;
  uint64_t run_ = 0;
  std::chrono::steady_clock::time_point steadyOrigin_;
  int64_t qpcOrigin_ = 0;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_ENGINE_CORE_H_
