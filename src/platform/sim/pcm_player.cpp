// Players of recorded 16-bit PCM (vectors and WAV files) at any rate and channel count.
#include <algorithm>
#include <vector>

#include "platform/sim/players.h"
#include "platform/sim/resampler.h"
#include "platform/sim/sample_conversion.h"

namespace sonavel::platform::sim {
namespace {

// Frames of silence the converter still gets after the end of the samples, to let its filter
// deliver the last of them.
constexpr size_t kConverterTailFrames = 1024;

struct PcmData {
  std::vector<int16_t> samples;
  uint32_t rate;
  uint16_t channels;
  bool loop;
  size_t Frames() const { return samples.size() / channels; }
};

class PcmInstance final : public PlayerInstance {
 public:
  PcmInstance(std::shared_ptr<const PcmData> data, uint32_t rate, uint16_t channels,
              size_t maxFrames)
      : data_(std::move(data)),
        channels_(channels),
        scratch_(maxFrames * std::max(data_->channels, channels)) {
    if (data_->rate != rate) {
      resampler_ = std::make_unique<PullResampler>(data_->channels, data_->rate, rate,
                                                   &PcmInstance::Supply, this);
    }
  }

  bool ok() const { return !resampler_ || resampler_->ok(); }

  bool AddTo(float* mix, size_t frames) override {
    if (data_->Frames() == 0) {
      return false;
    }
    if (resampler_) {
      resampler_->Read(scratch_.data(), frames);
      AddMappedChannels(scratch_.data(), data_->channels, frames, mix, channels_);
      if (ended_) {
        tail_ += frames;
      }
      return tail_ < kConverterTailFrames;
    }
    const size_t got = Supply(this, scratch_.data(), frames);
    AddMappedChannels(scratch_.data(), data_->channels, got, mix, channels_);
    return !ended_;
  }

 private:
  // Copies up to maxFrames source frames as floats; at the end it loops or reports the end.
  static size_t Supply(void* self, float* out, size_t maxFrames) {
    auto* instance = static_cast<PcmInstance*>(self);
    const PcmData& data = *instance->data_;
    size_t supplied = 0;
    while (supplied < maxFrames && !instance->ended_) {
      if (instance->position_ == data.Frames()) {
        if (!data.loop) {
          instance->ended_ = true;
          break;
        }
        instance->position_ = 0;
      }
      const size_t run = std::min(maxFrames - supplied, data.Frames() - instance->position_);
      ClientToFloat(
          reinterpret_cast<const uint8_t*>(&data.samples[instance->position_ * data.channels]),
          SampleType::kInt16, run * data.channels, out + supplied * data.channels);
      supplied += run;
      instance->position_ += run;
    }
    // The end is known as soon as the last frame has gone out.
    if (!data.loop && instance->position_ == data.Frames()) {
      instance->ended_ = true;
    }
    return supplied;
  }

  std::shared_ptr<const PcmData> data_;
  uint16_t channels_;
  std::vector<float> scratch_;
  std::unique_ptr<PullResampler> resampler_;
  size_t position_ = 0;
  bool ended_ = false;
  size_t tail_ = 0;
};

class PcmDefinition final : public PlayerDefinition {
 public:
  explicit PcmDefinition(std::shared_ptr<const PcmData> data) : data_(std::move(data)) {}

  std::unique_ptr<PlayerInstance> Start(uint32_t rate, uint16_t channels,
                                        size_t maxFrames) const override {
    auto instance = std::make_unique<PcmInstance>(data_, rate, channels, maxFrames);
    if (!instance->ok()) {
      return nullptr;
    }
    return instance;
  }

 private:
  std::shared_ptr<const PcmData> data_;
};

}  // namespace

Player PcmVector(std::vector<int16_t> samples, uint32_t sampleRate, uint16_t channels, bool loop) {
  if (channels == 0 || sampleRate == 0) {
    samples.clear();
    channels = 1;
    sampleRate = 48000;
  }
  // A trailing partial frame cannot be played.
  samples.resize(samples.size() / channels * channels);
  auto data = std::make_shared<PcmData>(PcmData{std::move(samples), sampleRate, channels, loop});
  return Player(std::make_shared<PcmDefinition>(std::move(data)));
}

}  // namespace sonavel::platform::sim
