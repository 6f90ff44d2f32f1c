// Synthesised players: tones, sweeps and the built-in programme, generated at the endpoint's
// own rate.
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/sim/players.h"
#include "platform/sim/sample_conversion.h"

namespace sonavel::platform::sim {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// At 48 kHz this is a ramp of 480 frames at each end of a faded segment.
constexpr double kFadeSeconds = 0.01;
// A floor above zero keeps the sweep ratio endHz / startHz defined; a start of 0 Hz would divide
// by zero.
constexpr double kLowestHz = 1.0;

// One part of a synthesised signal: a tone (equal start and end) or a logarithmic sweep, with a
// gain per stereo channel. Zero seconds lasts for ever.
struct Segment {
  double seconds;
  double startHz;
  double endHz;
  float left;
  float right;
};

class SynthInstance final : public PlayerInstance {
 public:
  SynthInstance(std::vector<Segment> segments, double amplitude, bool fade, uint32_t rate,
                uint16_t channels, size_t maxFrames)
      : segments_(std::move(segments)),
        amplitude_(amplitude),
        fade_(fade),
        rate_(rate),
        channels_(channels),
        scratch_(maxFrames * 2) {
    BeginSegment(0);
  }

  // frames must not exceed the maxFrames given at construction, since scratch_ holds two floats
  // for each of those frames. The result is true on every call because the segments repeat and the
  // sound has no end of its own.
  bool AddTo(float* mix, size_t frames) override {
    for (size_t i = 0; i < frames; ++i) {
      const Segment& segment = segments_[index_];
      double frequency = segment.startHz;
      // The exponent runs from 0 towards 1, so equal times give equal frequency ratios. In a 2 s
      // sweep from 100 to 10000 Hz at 48 kHz, frame 48000 of 96000 gives 100 * 100^0.5 = 1000 Hz.
      if (segmentFrames_ > 0 && segment.endHz != segment.startHz) {
        frequency *= std::pow(segment.endHz / segment.startHz,
                              static_cast<double>(position_) / segmentFrames_);
      }
      double gain = amplitude_;
      if (fade_ && segmentFrames_ > 0) {
        // Distance to the nearer end of the segment, in fade lengths: at 48 kHz frame 240 gives
        // 0.5. position_ stays below segmentFrames_ here, so the unsigned subtraction cannot wrap.
        const double edge =
            std::min(position_, segmentFrames_ - position_) / (kFadeSeconds * rate_);
        gain *= std::min(edge, 1.0);
      }
      const double value = gain * std::sin(phase_);
      scratch_[2 * i] = static_cast<float>(value * segment.left);
      scratch_[2 * i + 1] = static_cast<float>(value * segment.right);
      // The phase is accumulated instead of computed from position_, so a changing frequency bends
      // the wave without jumps. Wrapping at a full turn keeps the sine precise however long the
      // player runs.
      phase_ = std::fmod(phase_ + kTwoPi * frequency / rate_, kTwoPi);
      // With zero segmentFrames_ the position is not advanced, so an endless tone stays in its
      // segment.
      if (segmentFrames_ > 0 && ++position_ >= segmentFrames_) {
        BeginSegment((index_ + 1) % segments_.size());
      }
    }
    AddMappedChannels(scratch_.data(), 2, frames, mix, channels_);
    return true;
  }

 private:
  void BeginSegment(size_t index) {
    index_ = index;
    position_ = 0;
    segmentFrames_ = static_cast<uint64_t>(std::llround(segments_[index].seconds * rate_));
  }

  std::vector<Segment> segments_;
  double amplitude_;
  bool fade_;
  uint32_t rate_;
  uint16_t channels_;
  std::vector<float> scratch_;
  size_t index_ = 0;
  uint64_t position_ = 0;
  uint64_t segmentFrames_ = 0;
  // Carried over from one segment to the next; BeginSegment leaves it alone.
  double phase_ = 0.0;
};

// Holds only the recipe. Each Start copies the segments into a new instance with its own position
// and phase, so one Player can sound in several places independently.
class SynthDefinition final : public PlayerDefinition {
 public:
  SynthDefinition(std::vector<Segment> segments, double amplitude, bool fade)
      : segments_(std::move(segments)), amplitude_(amplitude), fade_(fade) {}

  std::unique_ptr<PlayerInstance> Start(uint32_t rate, uint16_t channels,
                                        size_t maxFrames) const override {
    return std::make_unique<SynthInstance>(segments_, amplitude_, fade_, rate, channels, maxFrames);
  }

 private:
  std::vector<Segment> segments_;
  double amplitude_;
  bool fade_;
};

double ClampAmplitude(double amplitude) {
  // NaN would pass through std::clamp unchanged, so non-finite amplitudes become silence.
  return std::isfinite(amplitude) ? std::clamp(amplitude, 0.0, 1.0) : 0.0;
}

double ClampFrequency(double hz) {
  return std::isfinite(hz) ? std::max(hz, kLowestHz) : kLowestHz;
}

}  // namespace

Player Tone(double frequencyHz, double amplitude) {
  const double hz = ClampFrequency(frequencyHz);
  return Player(std::make_shared<SynthDefinition>(std::vector<Segment>{{0.0, hz, hz, 1.0f, 1.0f}},
                                                  ClampAmplitude(amplitude), false));
}

Player Sweep(double startHz, double endHz, double seconds, double amplitude) {
  // Zero seconds would mean an endless segment that never sweeps, so unusable durations become one
  // second.
  const double duration = std::isfinite(seconds) && seconds > 0.0 ? seconds : 1.0;
  return Player(std::make_shared<SynthDefinition>(
      std::vector<Segment>{{duration, ClampFrequency(startHz), ClampFrequency(endHz), 1.0f, 1.0f}},
      ClampAmplitude(amplitude), false));
}

Player Programme() {
  constexpr double kMinus12Dbfs = 0.25;
  std::vector<Segment> segments = {
      {1.0, 440.0, 440.0, 1.0f, 1.0f},   {1.0, 880.0, 880.0, 1.0f, 0.0f},
      {1.0, 1320.0, 1320.0, 0.0f, 1.0f}, {2.0, 100.0, 10000.0, 1.0f, 1.0f},
      {0.5, 1000.0, 1000.0, 0.0f, 0.0f},
  };
  // The fade hides the clicks that abrupt channel and frequency changes between segments would
  // make.
  return Player(std::make_shared<SynthDefinition>(std::move(segments), kMinus12Dbfs, true));
}

}  // namespace sonavel::platform::sim
