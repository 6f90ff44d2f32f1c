/*
 * Wraps libsamplerate in a pull form and a push form. PullResampler::Read asks the library for
 * output, and the library calls Supply for input, which fetches chunks from the source;
 * PushResampler::Process feeds input in pieces and queues what comes out. Each object owns one
 * converter whose filter history carries over between calls, so consecutive blocks join smoothly
 * until Reset clears it. When creation fails, state_ is null and ok() reports it.
 */
#include "platform/sim/resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace sonavel::platform::sim {
namespace {

// The converter the library itself uses: cheap enough for every stream of the engine.
constexpr int kConverterType = SRC_SINC_FASTEST;
constexpr size_t kChunkFrames = 256;

}  // namespace

PullResampler::PullResampler(uint16_t channels, uint32_t inRate, uint32_t outRate, Source source,
                             void* context)
    : channels_(channels),
      ratio_(static_cast<double>(outRate) / inRate),
      source_(source),
      context_(context),
      chunk_(kChunkFrames * channels) {
  int error = 0;
  // The library keeps this pointer for its callbacks, so the object must stay at its address.
  state_ = src_callback_new(&PullResampler::Supply, kConverterType, channels, &error, this);
}

PullResampler::~PullResampler() {
  if (state_ != nullptr) {
    src_delete(state_);
  }
}

long PullResampler::Supply(void* self, float** data) {
  auto* resampler = static_cast<PullResampler*>(self);
  size_t supplied = resampler->source_(resampler->context_, resampler->chunk_.data(), kChunkFrames);
  resampler->taken_ += supplied;
  if (supplied == 0) {
    // The stream goes on: a gap in the source is silence, never the end of the input.
    std::fill(resampler->chunk_.begin(), resampler->chunk_.end(), 0.0f);
    supplied = kChunkFrames;
  }
  *data = resampler->chunk_.data();
  return static_cast<long>(supplied);
}

size_t PullResampler::Read(float* out, size_t frames) {
  taken_ = 0;
  size_t produced = 0;
  while (state_ != nullptr && produced < frames) {
    const long got = src_callback_read(state_, ratio_, static_cast<long>(frames - produced),
                                       out + produced * channels_);
    if (got <= 0) {
      break;
    }
    produced += static_cast<size_t>(got);
  }
  // If the converter is absent or stops early, silence completes the block.
  std::fill(out + produced * channels_, out + frames * channels_, 0.0f);
  return taken_;
}

void PullResampler::Reset() {
  if (state_ != nullptr) {
    src_reset(state_);
  }
}

// The output buffer holds one converted piece plus 64 spare frames: 480 frames from 44100 to 48000
// Hz give 522.4, rounded up to 523, so 587.
PushResampler::PushResampler(uint16_t channels, uint32_t inRate, uint32_t outRate,
                             size_t maxInputFrames)
    : channels_(channels),
      ratio_(static_cast<double>(outRate) / inRate),
      maxInputFrames_(maxInputFrames),
      output_((static_cast<size_t>(std::ceil(maxInputFrames * ratio_)) + 64) * channels) {
  int error = 0;
  state_ = src_new(kConverterType, channels, &error);
}

PushResampler::~PushResampler() {
  if (state_ != nullptr) {
    src_delete(state_);
  }
}

size_t PushResampler::Process(const float* in, size_t frames, FloatFifo* out) {
  size_t dropped = 0;
  const size_t outputFrames = output_.size() / channels_;
  while (state_ != nullptr && frames > 0) {
    const size_t now = std::min(frames, maxInputFrames_);
    SRC_DATA data{};
    data.data_in = in;
    data.input_frames = static_cast<long>(now);
    data.data_out = output_.data();
    data.output_frames = static_cast<long>(outputFrames);
    data.src_ratio = ratio_;
    // More input may always follow, so the filter holds back its last frames until later calls
    // push them out.
    data.end_of_input = 0;
    if (src_process(state_, &data) != 0) {
      break;
    }
    dropped += out->Push(output_.data(), static_cast<size_t>(data.output_frames_gen));
    // Without progress on either side, the loop would repeat forever.
    if (data.input_frames_used == 0 && data.output_frames_gen == 0) {
      break;
    }
    in += data.input_frames_used * channels_;
    // Input the converter left unused goes in again on the next round.
    frames -= static_cast<size_t>(data.input_frames_used);
  }
  return dropped;
}

void PushResampler::Reset() {
  if (state_ != nullptr) {
    src_reset(state_);
  }
}

}  // namespace sonavel::platform::sim
