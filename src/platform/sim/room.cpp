/*
 * Models the acoustic path from a loudspeaker to a microphone. Hear folds each rendered period to
 * mono and stores it in a ring at the render rate. AddTo then draws from that ring one sample per
 * capture frame through NextSpeakerSample, which resamples to the capture clock, and sums delayed
 * taps of the result plus noise into the capture mix. The two sides share only the rings and their
 * absolute sample counters, so they may run in uneven turns. The free functions look endpoints up
 * and attach, retune or drop a room while holding the engine lock.
 */
#include "platform/sim/room.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/sim/endpoint.h"
#include "platform/sim/engine_core.h"

namespace sonavel::platform::sim {
namespace {

// Together these two limits allow 1400 ms of look-back, which must stay below the 1.5 seconds
// `heard_` is sized for. Raising either means enlarging that ring too.
constexpr double kMaxDelayMs = 1000.0;
constexpr double kMaxTailMs = 400.0;
constexpr size_t kReflections = 400;

// Ring sizes are powers of two so that `index & (size - 1)` wraps an absolute index. 24000 gives
// 32768, and 0 gives 1.
size_t PowerOfTwoAtLeast(size_t n) {
  size_t size = 1;
  while (size < n) {
    size <<= 1;
  }
  return size;
}

}  // namespace

// With 480-frame periods the lead is 724 samples. A clock 100 ppm fast at 48000 Hz on both sides
// gives a step of about 0.9999 render samples per capture sample. Noise at -20 dBFS becomes an RMS
// of 0.1, while -200 or less turns it off.
Room::Room(const RoomConfig& config, std::shared_ptr<const Endpoint> render, uint32_t renderRate,
           uint16_t renderChannels, size_t renderPeriodFrames, uint32_t captureRate)
    : source_(std::move(render)),
      renderChannels_(renderChannels),
      lead_(1.5 * static_cast<double>(renderPeriodFrames) + 4.0),
      clockScale_(1.0 + config.clockPpm * 1e-6),
      step_(static_cast<double>(renderRate) / (captureRate * clockScale_)),
      played_(PowerOfTwoAtLeast(renderRate / 2)),
      heard_(PowerOfTwoAtLeast(static_cast<size_t>(captureRate * 1.5))),
      captureRate_(captureRate),
      noiseRms_(config.noiseDbfs <= -200.0
                    ? 0.0f
                    : static_cast<float>(std::pow(10.0, config.noiseDbfs / 20.0))),
      random_(config.seed) {
  SetDelay(config.echoDelayMs);
  // A direct path and reflections at random times whose level decays by 60 dB over rt60, scaled
  // so that the whole path has the asked energy gain.
  tapOffsets_.push_back(0);
  // This unit tap also keeps the energy sum at 1 or more, so the division by its root below is
  // always defined.
  tapGains_.push_back(1.0f);
  if (config.rt60Ms > 0.0) {
    // An rt60 of 300 ms gives a 360 ms tail; 500 ms would give 600 and is cut to 400.
    const double tailMs = std::min(config.rt60Ms * 1.2, kMaxTailMs);
    std::uniform_real_distribution<double> when(0.5, tailMs);
    for (size_t i = 0; i < kReflections; ++i) {
      const double ms = when(random_);
      // exp(-6.9078) is about 0.001, which is the 60 dB drop reached when `ms` equals rt60. The
      // Gaussian factor below gives each reflection a random sign and size, repeatable for a given
      // seed.
      const double level = std::exp(-6.9078 * ms / config.rt60Ms) * 0.25;
      tapOffsets_.push_back(static_cast<uint32_t>(ms * captureRate / 1000.0));
      tapGains_.push_back(static_cast<float>(level * gauss_(random_)));
    }
  }
  double energy = 0.0;
  for (const float g : tapGains_) {
    energy += static_cast<double>(g) * g;
  }
  const double scale = std::pow(10.0, config.echoGainDb / 20.0) / std::sqrt(energy);
  for (float& g : tapGains_) {
    g = static_cast<float>(g * scale);
  }
}

// A clock 1000 ppm fast turns a nominal 10 ms into about 9.99 ms.
std::chrono::nanoseconds Room::Period(std::chrono::nanoseconds nominal) const {
  return std::chrono::nanoseconds(
      static_cast<int64_t>(std::llround(static_cast<double>(nominal.count()) / clockScale_)));
}

// Clamps to 0..1000 ms, then truncates to whole capture samples: 50 ms at 48000 Hz is 2400. The
// history in `heard_` stays, so a change applies from the next sample on.
void Room::SetDelay(double delayMs) {
  delaySamples_ =
      static_cast<size_t>(std::clamp(delayMs, 0.0, kMaxDelayMs) * captureRate_ / 1000.0);
}

void Room::Hear(const float* mix, size_t frames) {
  const size_t mask = played_.size() - 1;
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (uint16_t c = 0; c < renderChannels_; ++c) {
      sum += mix[i * renderChannels_ + c];
    }
    played_[(written_ + i) & mask] = sum / renderChannels_;
  }
  written_ += frames;
}

// Returns silence until enough is played, then reads at a fractional position that advances by
// `step_` on each call.
float Room::NextSpeakerSample() {
  // The microphone starts hearing once a period and a half of the speaker's sound is there, and
  // keeps that distance (an output latency): its own periods come before or after the speaker's.
  const double lead = lead_;
  if (readPosition_ < 0.0) {
    if (static_cast<double>(written_) < lead) {
      return 0.0f;
    }
    readPosition_ = static_cast<double>(written_) - lead;
  }
  const double base = std::floor(readPosition_);
  // The interpolation reads base - 1 to base + 2, so all four must be written already and not yet
  // overwritten in the ring.
  if (base < 1.0 || base + 3.0 > static_cast<double>(written_) ||
      static_cast<double>(written_) - base > static_cast<double>(played_.size()) - 4.0) {
    readPosition_ = -1.0;  // the speaker stalled or ran ahead: start again
    return 0.0f;
  }
  const size_t mask = played_.size() - 1;
  const uint64_t i = static_cast<uint64_t>(base);
  const float t = static_cast<float>(readPosition_ - base);
  const float y0 = played_[(i - 1) & mask];
  const float y1 = played_[i & mask];
  const float y2 = played_[(i + 1) & mask];
  const float y3 = played_[(i + 2) & mask];
  // Cubic (Catmull-Rom) interpolation between y1 and y2.
  const float a = -0.5f * y0 + 1.5f * y1 - 1.5f * y2 + 0.5f * y3;
  // At t = 0 the polynomial yields y1 and at t = 1 it yields y2, so neighbouring segments join
  // without a jump.
  const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
  const float c = -0.5f * y0 + 0.5f * y2;
  readPosition_ += step_;
  return ((a * t + b) * t + c) * t + y1;
}

void Room::AddTo(float* mix, size_t frames, uint16_t channels) {
  const size_t mask = heard_.size() - 1;
  const size_t taps = tapOffsets_.size();
  for (size_t i = 0; i < frames; ++i) {
    // Stored before the taps are summed, because a zero delay makes the direct tap read this very
    // sample.
    heard_[heardCount_ & mask] = NextSpeakerSample();
    const uint64_t now = heardCount_++;
    float echo = 0.0f;
    for (size_t k = 0; k < taps; ++k) {
      const uint64_t back = delaySamples_ + tapOffsets_[k];
      // Skips taps reaching before the first sample, where the unsigned subtraction would wrap.
      if (back <= now) {
        echo += tapGains_[k] * heard_[(now - back) & mask];
      }
    }
    if (noiseRms_ > 0.0f) {
      echo += noiseRms_ * gauss_(random_);
    }
    for (uint16_t c = 0; c < channels; ++c) {
      mix[i * channels + c] += echo;
    }
  }
}

// ---- Configuration (sim_room.h) -------------------------------------------------------------

bool SetRoom(const std::string& captureId, const RoomConfig& config, std::string* error) {
  auto fail = [error](const char* reason) {
    if (error != nullptr) {
      *error = reason;
    }
    return false;
  };
  // The ranges are written as negated conditions so that NaN fails them as well.
  if (!(config.echoDelayMs >= 0.0 && config.echoDelayMs <= kMaxDelayMs) ||
      !(config.rt60Ms >= 0.0 && config.rt60Ms <= 2000.0) ||
      !(config.echoGainDb >= -120.0 && config.echoGainDb <= 20.0) ||
      !(config.clockPpm > -10000.0 && config.clockPpm < 10000.0) || std::isnan(config.noiseDbfs)) {
    return fail("a room value is out of range");
  }
  EngineCore& core = EngineCore::Instance();
  std::lock_guard<std::mutex> lock(core.mutex);
  std::shared_ptr<Endpoint> capture = core.Find(captureId);
  if (!capture || capture->config.flow != eCapture) {
    return fail("no capture endpoint of that id");
  }
  // Without a render id the room has no source, and these defaults merely give the rings and the
  // step usable sizes.
  std::shared_ptr<const Endpoint> render;
  uint32_t renderRate = 48000;
  uint16_t renderChannels = 1;
  size_t renderPeriodFrames = 480;
  if (!config.renderId.empty()) {
    std::shared_ptr<Endpoint> found = core.Find(config.renderId);
    if (!found || found->config.flow != eRender) {
      return fail("no render endpoint of that id");
    }
    render = found;
    renderRate = found->config.mixFormat.sampleRate;
    renderChannels = found->MixChannels();
    renderPeriodFrames = found->maxPeriodFrames;
  }
  // Replaces any earlier room with its history. The failures above return before this, leaving the
  // old room in place.
  capture->room = std::make_unique<Room>(config, render, renderRate, renderChannels,
                                         renderPeriodFrames, capture->config.mixFormat.sampleRate);
  core.Wake();
  return true;
}

// An out-of-range delay is clamped here, whereas SetRoom rejects it.
bool SetEchoDelay(const std::string& captureId, double delayMs) {
  EngineCore& core = EngineCore::Instance();
  std::lock_guard<std::mutex> lock(core.mutex);
  std::shared_ptr<Endpoint> capture = core.Find(captureId);
  if (!capture || !capture->room) {
    return false;
  }
  capture->room->SetDelay(delayMs);
  return true;
}

// Succeeds for a capture endpoint that has no room, too.
bool ClearRoom(const std::string& captureId) {
  EngineCore& core = EngineCore::Instance();
  std::lock_guard<std::mutex> lock(core.mutex);
  std::shared_ptr<Endpoint> capture = core.Find(captureId);
  if (!capture || capture->config.flow != eCapture) {
    return false;
  }
  capture->room.reset();
  return true;
}

}  // namespace sonavel::platform::sim
