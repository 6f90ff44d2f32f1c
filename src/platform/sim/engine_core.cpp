/*
 * Runs the simulated audio clock and moves sound between players, streams, cables and rooms.
 * UpdateThread starts or joins one thread according to the number of started streams. That thread
 * keeps a schedule for each endpoint with work, processes the periods that are due and sleeps
 * until the next one. A render period mixes streams and players, then feeds loopback clients and
 * the capture endpoints that listen to it; a capture period gathers its sources and delivers them
 * to recording streams. Where both locks are needed, threadControl_ is taken before mutex.
 */
#include "platform/sim/engine_core.h"

#include <algorithm>

#include "platform/kernel/thread_name.h"
#include "platform/sim/capture_stream.h"
#include "platform/sim/render_stream.h"
#include "platform/sim/sample_conversion.h"

namespace sonavel::platform::sim {
namespace {

using Clock = std::chrono::steady_clock;

// With nothing to mix anywhere the thread sleeps this long; whatever gives it work wakes it.
constexpr auto kIdleWait = std::chrono::milliseconds(500);
// A thread held up for longer than this skips the missed periods instead of catching up.
constexpr auto kMaxCatchUp = std::chrono::milliseconds(200);

// Converts 100 ns units to nanoseconds and applies the clock error: a positive clockPpm shortens
// the period. 10 ms at 100 ppm becomes 9999000 ns. A room may then alter the result.
std::chrono::nanoseconds PeriodOf(const Endpoint& endpoint) {
  const double nanoseconds = static_cast<double>(endpoint.config.devicePeriod) * 100.0 /
                             (1.0 + endpoint.config.clockPpm * 1e-6);
  const std::chrono::nanoseconds period(static_cast<int64_t>(nanoseconds + 0.5));
  return endpoint.room ? endpoint.room->Period(period) : period;
}

}  // namespace

EngineCore& EngineCore::Instance() {
  static EngineCore core;
  return core;
}

EngineCore::EngineCore() {
  // The kernel's own state must outlive the engine, whose thread signals events until it is
  // joined here at exit: use it once before this object is complete.
  LARGE_INTEGER frequency{};
  QueryPerformanceFrequency(&frequency);
  CloseHandle(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  std::lock_guard<std::mutex> lock(mutex);
  InstallDefaults();
}

EngineCore::~EngineCore() {
  std::lock_guard<std::mutex> control(threadControl_);
  {
    // The flag is set under the lock so the thread cannot miss it between its test and its wait.
    // The lock is released before the join, because the thread needs it to leave that wait.
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Returns shared ownership, so the endpoint outlives its removal from the list for as long as the
// caller holds it.
std::shared_ptr<Endpoint> EngineCore::Find(const std::string& id) const {
  for (const auto& endpoint : endpoints) {
    if (endpoint->config.id == id) {
      return endpoint;
    }
  }
  return nullptr;
}

std::shared_ptr<Endpoint> EngineCore::FindWide(const wchar_t* id) const {
  for (const auto& endpoint : endpoints) {
    if (endpoint->wideId == id) {
      return endpoint;
    }
  }
  return nullptr;
}

// A chosen default counts only while it exists, has the right flow and is active. Otherwise the
// first active endpoint in insertion order stands in, and the stored choice stays for when its
// endpoint is active again.
std::shared_ptr<Endpoint> EngineCore::Default(EDataFlow flow, ERole role) const {
  auto chosen = defaults.find({flow, role});
  if (chosen != defaults.end()) {
    std::shared_ptr<Endpoint> endpoint = Find(chosen->second);
    if (endpoint && endpoint->config.flow == flow && endpoint->Active()) {
      return endpoint;
    }
  }
  for (const auto& endpoint : endpoints) {
    if (endpoint->config.flow == flow && endpoint->Active()) {
      return endpoint;
    }
  }
  return nullptr;
}

// The new generation marks earlier clients as outdated. startedStreams falls here, but the thread
// is not joined: that takes a later UpdateThread call, made after the engine lock is released.
void EngineCore::Invalidate(Endpoint& endpoint) {
  ++endpoint.generation;
  for (Stream* stream : endpoint.streams) {
    if (stream->started) {
      stream->started = false;
      --startedStreams;
    }
    // A client waiting for its next buffer learns of the loss at once.
    if (stream->eventDriven() && stream->event != nullptr) {
      SetEvent(stream->event);
    }
  }
}

bool EngineCore::RemoveLocked(const std::string& id) {
  auto it = std::find_if(endpoints.begin(), endpoints.end(),
                         [&](const auto& endpoint) { return endpoint->config.id == id; });
  if (it == endpoints.end()) {
    return false;
  }
  // This copy keeps the endpoint alive after erase, which invalidates the iterator.
  std::shared_ptr<Endpoint> endpoint = *it;
  endpoints.erase(it);
  endpoint->removed = true;
  endpoint->state = DEVICE_STATE_NOTPRESENT;
  Invalidate(*endpoint);
  endpoint->players.clear();
  endpoint->cable.reset();
  endpoint->cableSource.reset();
  // Capture endpoints that heard the removed one lose their cable, and dropping cableSource
  // releases their share in its ownership.
  for (const auto& other : endpoints) {
    if (other->cableSource == endpoint) {
      other->cable.reset();
      other->cableSource.reset();
    }
  }
  return true;
}

// Adds the same amount to the endpoint's own counter and to the engine's total, so the caller
// names the counter once.
void EngineCore::Count(Endpoint& endpoint, uint64_t Counters::*counter, uint64_t amount) {
  endpoint.counters.*counter += amount;
  counters.*counter += amount;
}

// Must be called without the engine lock, which it takes itself. threadControl_ stays held through
// the join, so a concurrent call cannot start a second thread while the first is ending.
bool EngineCore::UpdateThread() {
  std::lock_guard<std::mutex> control(threadControl_);
  std::unique_lock<std::mutex> lock(mutex);
  const bool wanted = startedStreams > 0;
  if (wanted && !thread_.joinable()) {
    stopRequested_ = false;
    // A new run number makes each endpoint's old schedule stale, so a restarted thread does not
    // try to catch up on the time it was stopped.
    ++run_;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      // thread_ is still not joinable here, so a later call can try again.
      return false;
    }
  } else if (!wanted && thread_.joinable()) {
    stopRequested_ = true;
    // The thread must reacquire this lock to see the stop request; joining while holding it would
    // deadlock.
    lock.unlock();
    wake_.notify_all();
    thread_.join();
  } else if (wanted) {
    wake_.notify_all();  // a stream started or stopped: an idle endpoint may have work now
  }
  return true;
}

bool EngineCore::HasNothingToDo(const Endpoint& endpoint) const {
  // Its periods would produce nothing anyone hears: no player, no stream that renders or
  // records (a loopback client hears nothing while nothing plays), no tap, no stall to count,
  // and no cable or room fed by it or feeding it.
  if (!endpoint.players.empty() || endpoint.stalled || endpoint.tap.size() < endpoint.tapLimit ||
      endpoint.cable || endpoint.room) {
    return false;
  }
  for (const Stream* stream : endpoint.streams) {
    if (stream->started && stream->kind() != StreamKind::kLoopback) {
      return false;
    }
  }
  for (const auto& other : endpoints) {
    if ((other->cable && other->cableSource.get() == &endpoint) ||
        (other->room && other->room->source() == &endpoint)) {
      return false;
    }
  }
  return true;
}

bool EngineCore::ThreadRunning() {
  std::lock_guard<std::mutex> control(threadControl_);
  return thread_.joinable();
}

// Maps a steady clock time to a counter value in 100 ns units, from the two origins that Run reads
// together. A time 10 ms after the origin adds 100000.
int64_t EngineCore::QpcAt(Clock::time_point time) const {
  return qpcOrigin_ +
         std::chrono::duration_cast<std::chrono::nanoseconds>(time - steadyOrigin_).count() / 100;
}

// The first period ends one full period after the origin, and the fraction of a frame left from an
// earlier schedule is dropped.
void EngineCore::Schedule(Endpoint& endpoint, Clock::time_point origin) {
  endpoint.scheduledRun = run_;
  endpoint.nextTick = origin + PeriodOf(endpoint);
  endpoint.periodRemainder = 0;
}

// Holds the lock except while waiting, so other threads change endpoints and streams only between
// passes.
void EngineCore::Run() {
  SetCurrentThreadName("sonavel-sim");
  std::unique_lock<std::mutex> lock(mutex);
  steadyOrigin_ = Clock::now();
  LARGE_INTEGER origin{};
  QueryPerformanceCounter(&origin);
  qpcOrigin_ = origin.QuadPart;
  while (!stopRequested_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + kIdleWait;
    // Render endpoints first, so that a cable carries this period to its capture endpoint.
    for (const EDataFlow flow : {eRender, eCapture}) {
      for (const auto& endpoint : endpoints) {
        if (endpoint->config.flow != flow) {
          continue;
        }
        if (!endpoint->Active() || HasNothingToDo(*endpoint)) {
          // run_ is at least 1 while the thread runs, so 0 never matches it and forces a new
          // Schedule.
          endpoint->scheduledRun = 0;  // its clock starts afresh when it has work again
          continue;
        }
        if (endpoint->scheduledRun != run_) {
          Schedule(*endpoint, now);
        }
        RunDuePeriods(*endpoint, now);
        // The wait ends at the earliest tick of all working endpoints, or after the idle wait if
        // that comes first.
        next = std::min(next, endpoint->nextTick);
      }
    }
    if (!stopRequested_) {
      wake_.wait_until(lock, next);
    }
  }
}

// Periods are handled one by one up to now, each stamped with its own due time rather than the
// time it ran. A stalled endpoint's clock goes on, but its periods only count as stalled.
void EngineCore::RunDuePeriods(Endpoint& endpoint, Clock::time_point now) {
  const std::chrono::nanoseconds period = PeriodOf(endpoint);
  // With a 10 ms period this allows 20 periods in one call; with 100 ms it allows 4, the minimum.
  const int64_t maxPeriods = std::max<int64_t>(4, kMaxCatchUp / period);
  for (int64_t processed = 0; endpoint.nextTick <= now; ++processed) {
    if (processed == maxPeriods) {
      // Moves to the first tick after now and keeps the phase: 35 ms behind with a 10 ms period,
      // it advances 40 ms.
      endpoint.nextTick += ((now - endpoint.nextTick) / period + 1) * period;
      break;
    }
    if (endpoint.stalled) {
      Count(endpoint, &Counters::stalledTicks, 1);
    } else if (endpoint.config.flow == eRender) {
      ProcessRenderPeriod(endpoint, endpoint.nextTick);
    } else {
      ProcessCapturePeriod(endpoint, endpoint.nextTick);
    }
    endpoint.nextTick += period;
  }
}

void EngineCore::SessionStarted(Endpoint& endpoint, const PlayerSlot& player) {
  for (Stream* stream : endpoint.streams) {
    // Only a stream with no current session is bound, and both the application name and the
    // process id must match.
    if (stream->monitorsSession && stream->session == kNoPlayer && !stream->sessionEnded &&
        stream->sessionApplication == player.application.name &&
        stream->sessionProcessId == player.application.processId) {
      stream->session = player.handle;
    }
  }
}

void EngineCore::SessionEnded(Endpoint& endpoint, PlayerHandle player) {
  for (Stream* stream : endpoint.streams) {
    if (!stream->monitorsSession || stream->session != player) {
      continue;
    }
    stream->session = kNoPlayer;
    // A stream that follows its application stays started with no session, ready for
    // SessionStarted to bind it again. Any other stream ends for good.
    if (!stream->followApplication) {
      stream->sessionEnded = true;
      if (stream->started) {
        stream->started = false;
        --startedStreams;
      }
      // A client waiting for its next buffer learns of the end at once.
      if (stream->eventDriven() && stream->event != nullptr) {
        SetEvent(stream->event);
      }
    }
  }
}

bool EngineCore::SessionCaptured(const Endpoint& endpoint, PlayerHandle player) const {
  for (const Stream* stream : endpoint.streams) {
    if (stream->monitorsSession && stream->started && stream->session == player) {
      return true;
    }
  }
  return false;
}

// The result reflects whether players existed on entry, so a player that finishes during this
// period still counts as having played.
bool EngineCore::MixPlayers(Endpoint& endpoint, float* mix, size_t frames, int64_t endQpc) {
  const bool any = !endpoint.players.empty();
  for (size_t i = 0; i < endpoint.players.size();) {
    PlayerSlot& player = endpoint.players[i];
    bool playing;
    // A captured session is mixed alone first, since its streams must hear only that player. The
    // result is then added to the endpoint's mix, so other listeners hear it as well.
    if (player.hasApplication && SessionCaptured(endpoint, player.handle)) {
      float* session = endpoint.sessionMix.data();
      const size_t samples = frames * endpoint.MixChannels();
      std::fill(session, session + samples, 0.0f);
      playing = player.instance->AddTo(session, frames);
      for (size_t s = 0; s < samples; ++s) {
        mix[s] += session[s];
      }
      for (Stream* stream : endpoint.streams) {
        if (stream->monitorsSession && stream->started && stream->session == player.handle) {
          Deliver(endpoint, *stream, session, frames, false, endQpc);
        }
      }
    } else {
      playing = player.instance->AddTo(mix, frames);
    }
    if (playing) {
      ++i;
    } else {
      // Runs before the erase, which destroys the slot this handle is read from. The index stays
      // put because the next player moves into it.
      SessionEnded(endpoint, player.handle);
      endpoint.players.erase(endpoint.players.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return any;
}

// Streams without an event are skipped, and eventsSignalled counts only events set here, not the
// wake-ups from Invalidate or SessionEnded.
void EngineCore::Signal(Endpoint& endpoint, Stream& stream) {
  if (stream.eventDriven() && stream.event != nullptr) {
    SetEvent(stream.event);
    Count(endpoint, &Counters::eventsSignalled, 1);
  }
}

// The cast requires a stream that is a CaptureStream, so callers must not pass render streams.
void EngineCore::Deliver(Endpoint& endpoint, Stream& stream, const float* signal, size_t frames,
                         bool silent, int64_t endQpc) {
  const CaptureStream::DeliveryResult result =
      static_cast<CaptureStream&>(stream).Deliver(signal, frames, silent, endQpc);
  Count(endpoint, &Counters::packetsDelivered, result.packets);
  Count(endpoint, &Counters::framesDelivered, result.frames);
  Count(endpoint, &Counters::packetsDropped, result.droppedPackets);
  Count(endpoint, &Counters::framesDropped, result.droppedFrames);
  // One signal covers the whole delivery, however many packets it made; a delivery that completes
  // none does not wake the client.
  if (result.packets > 0) {
    Signal(endpoint, stream);
  }
}

void EngineCore::ProcessRenderPeriod(Endpoint& endpoint, Clock::time_point end) {
  const size_t frames = endpoint.NextPeriodFrames();
  float* mix = endpoint.mix.data();
  std::fill(mix, mix + frames * endpoint.MixChannels(), 0.0f);
  bool supplied = false;
  bool silentOnly = true;
  for (Stream* stream : endpoint.streams) {
    if (stream->kind() != StreamKind::kRender || !stream->started) {
      continue;
    }
    const RenderStream::MixResult result = static_cast<RenderStream*>(stream)->MixInto(mix, frames);
    Count(endpoint, &Counters::renderFramesConsumed, result.consumed);
    Count(endpoint, &Counters::renderUnderrunFrames, result.underrun);
    if (result.supplied) {
      supplied = true;
      // The period is flagged silent only if every stream that supplied data supplied silence; one
      // audible stream clears the flag.
      silentOnly = silentOnly && result.silentOnly;
    }
  }
  const int64_t endQpc = QpcAt(end);
  // Player audio is never flagged silent, even if its samples are zero.
  if (MixPlayers(endpoint, mix, frames, endQpc)) {
    supplied = true;
    silentOnly = false;
  }
  // Loopback clients hear something only while something plays, as on the platform.
  if (supplied) {
    Count(endpoint, &Counters::framesMixed, frames);
    for (Stream* stream : endpoint.streams) {
      if (stream->kind() == StreamKind::kLoopback && !stream->monitorsSession && stream->started) {
        Deliver(endpoint, *stream, mix, frames, silentOnly, endQpc);
      }
    }
  }
  // Runs even when nothing was supplied, so cables and rooms receive a period of zeros and keep
  // pace with this endpoint.
  for (const auto& other : endpoints) {
    if (other->cableSource.get() == &endpoint && other->cable) {
      other->cable->Push(mix, frames);
    }
    if (other->room && other->room->source() == &endpoint) {
      other->room->Hear(mix, frames);
    }
  }
  Tap(endpoint, mix, frames);
  // Render clients are signalled last, after the mix has consumed this period's frames from their
  // streams.
  for (Stream* stream : endpoint.streams) {
    if (stream->kind() == StreamKind::kRender && stream->started) {
      Signal(endpoint, *stream);
    }
  }
  Count(endpoint, &Counters::ticks, 1);
}

void EngineCore::ProcessCapturePeriod(Endpoint& endpoint, Clock::time_point end) {
  const size_t frames = endpoint.NextPeriodFrames();
  float* mix = endpoint.mix.data();
  std::fill(mix, mix + frames * endpoint.MixChannels(), 0.0f);
  const int64_t endQpc = QpcAt(end);
  // The result is not needed, because recording streams get a packet of this period whether or not
  // a player ran.
  MixPlayers(endpoint, mix, frames, endQpc);
  if (endpoint.cable) {
    endpoint.cable->AddTo(mix, frames);
  }
  if (endpoint.room) {
    endpoint.room->AddTo(mix, frames, endpoint.MixChannels());
  }
  // A capture endpoint always records, silence included.
  for (Stream* stream : endpoint.streams) {
    if (stream->kind() == StreamKind::kCapture && stream->started) {
      Deliver(endpoint, *stream, mix, frames, false, endQpc);
    }
  }
  Tap(endpoint, mix, frames);
  Count(endpoint, &Counters::ticks, 1);
}

void EngineCore::Tap(Endpoint& endpoint, const float* mix, size_t frames) {
  // Takes only what still fits: with a limit of 1000 and 960 stored, 40 samples. The inner min
  // stops the unsigned subtraction from wrapping when the tap already holds more than the limit.
  const size_t samples =
      std::min(frames * endpoint.MixChannels(),
               endpoint.tapLimit - std::min(endpoint.tapLimit, endpoint.tap.size()));
  for (size_t i = 0; i < samples; ++i) {
    endpoint.tap.push_back(FloatToInt16(mix[i]));
  }
}

}  // namespace sonavel::platform::sim
