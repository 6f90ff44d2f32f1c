#include "transport/audio_process_transport.h"

#include <samplerate.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

#include "transport/sample_format.h"
#include "transport/sample_rate_converter.h"

namespace sonavel {

namespace {

// Far above any 10 ms block; keeps every size and byte count well inside 32 bits.
constexpr uint64_t kMaxBlockSamples = uint64_t{1} << 24;

// libsamplerate's output per call wanders around the nominal block by about one input frame's
// worth (up to 256 frames at its largest ratio). Without room for that it leaves input unused,
// and streaming input that is not used is lost: rates such as 22050 Hz from 48000 Hz would
// then drop samples at every few blocks.
uint64_t ResampleCapacityFrames(uint64_t blockFrames) {
  return blockFrames + blockFrames / 4 + 260;
}

// Makes buffer hold at least needed elements, zeroed when new. False when it cannot.
template <typename T>
bool Reserve(std::unique_ptr<T[]>& buffer, uint64_t& capacity, uint64_t needed) {
  if (buffer && needed <= capacity) {
    return true;
  }
  if (needed > kMaxBlockSamples) {
    return false;
  }
  const uint64_t size = std::max<uint64_t>(needed, 1);
  std::unique_ptr<T[]> grown(new (std::nothrow) T[size]());
  if (!grown) {
    return false;
  }
  buffer = std::move(grown);
  capacity = size;
  return true;
}

// Same-rate channel conversion; the output length in bytes (0 for a pair it does not convert).
uint32_t MapChannels(const int16_t* in, int16_t* out, uint32_t frames, uint8_t inChannels,
                     uint8_t outChannels) {
  if (inChannels == 1 && outChannels == 2) {
    for (uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = in[i];
      out[2 * i + 1] = in[i];
    }
    return 4 * frames;
  }
  if (inChannels == 2 && outChannels == 1) {
    for (uint32_t i = 0; i < frames; ++i) {
      out[i] = in[2 * i];
    }
    return 2 * frames;
  }
  return 0;
}

}  // namespace

AudioProcessTransport::AudioProcessTransport() : AudioProcessTransport(SRC_SINC_FASTEST) {}

AudioProcessTransport::AudioProcessTransport(int converterType) : converterType_(converterType) {}

AudioProcessTransport::~AudioProcessTransport() = default;

int32_t AudioProcessTransport::SetSampleRate(int rate) {
  sampleRate_.store(rate);
  return 0;
}

int32_t AudioProcessTransport::SampleRate(int& rate) {
  rate = sampleRate_.load();
  return 0;
}

int32_t AudioProcessTransport::SetChannels(int channels) {
  channels_.store(channels);
  return 0;
}

int32_t AudioProcessTransport::Channels(int& channels) {
  channels = channels_.load();
  return 0;
}

namespace {

// The transport whose callback this thread is running, if any.
thread_local const AudioProcessTransport* deliveringTransport = nullptr;

}  // namespace

LoopbackDataCallback AudioProcessTransport::SetCallback(LoopbackDataCallback callback) {
  if (running_ >= 0 && DeliveringOnThisThread()) {
    // From inside the callback: the running one stays untouched until it returns.
    const int spare = 1 - running_;
    LoopbackDataCallback replaced = std::move(callbacks_[spare]);
    callbacks_[spare] = std::move(callback);
    active_ = spare;
    return replaced;
  }
  LoopbackDataCallback replaced = std::move(callbacks_[active_]);
  callbacks_[active_] = std::move(callback);
  return replaced;
}

bool AudioProcessTransport::DeliveringOnThisThread() const {
  return deliveringTransport == this;
}

bool AudioProcessTransport::OnAudioData(char* data, int reserved, int64_t length,
                                        const AudioDataTimes* times) {
  (void)reserved;
  const int slot = active_;
  // A block without data is no block: the host is never called with nothing.
  if (!callbacks_[slot] || times == nullptr || data == nullptr || length <= 0) {
    return false;
  }
  const AudioProcessTransport* const outer = deliveringTransport;
  deliveringTransport = this;
  running_ = slot;
  deliveredBlocks_.fetch_add(1, std::memory_order_relaxed);
  try {
    callbacks_[slot](data, static_cast<int>(length), times->first, times->second);
  } catch (...) {
    // The host's exception must not unwind the capture thread; the block was handed over.
  }
  running_ = -1;
  deliveringTransport = outer;
  if (active_ != slot) {
    // Replaced while it ran: it is never entered again.
    callbacks_[slot] = nullptr;
  }
  return true;
}

int32_t AudioProcessTransport::OnRecordedData(const void* samples, uint32_t frameCount,
                                              uint8_t bytesPerFrame, uint8_t deviceChannels,
                                              uint32_t deviceRate, uint32_t totalDelayMs,
                                              int32_t clockDrift, uint32_t micLevel,
                                              bool keyPressed, uint32_t& newMicLevel) {
  (void)totalDelayMs, (void)clockDrift, (void)micLevel, (void)keyPressed, (void)newMicLevel;
  // Nothing can be made of such a block, and nothing is adopted from it.
  if (samples == nullptr || deviceChannels == 0 || deviceRate == 0 ||
      deviceRate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return 0;
  }
  int32_t channels = channels_.load();
  if (channels == 0) {
    channels = deviceChannels;
    channels_.store(channels);
  }
  int32_t sampleRate = sampleRate_.load();
  if (sampleRate == 0) {
    sampleRate = static_cast<int32_t>(deviceRate);
    sampleRate_.store(sampleRate);
  }
  if (sampleRate < 0 || channels < 0 || channels > std::numeric_limits<uint8_t>::max()) {
    return 0;
  }
  const auto targetRate = static_cast<uint32_t>(sampleRate);
  const auto targetChannels = static_cast<uint8_t>(channels);
  const auto* pcm = static_cast<const int16_t*>(samples);
  const AudioDataTimes times{0, 0};

  if (targetRate != deviceRate) {
    if (frameCount > kMaxBlockSamples) {
      return 0;
    }
    const auto blockFrames = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{targetRate} * frameCount / deviceRate, kMaxBlockSamples));
    uint32_t outLength = 0;
    if (ResampleBlock(pcm, deviceRate, targetRate, deviceChannels, targetChannels, 2 * frameCount,
                      blockFrames, outLength) != 0) {
      return 0;
    }
    OnAudioData(reinterpret_cast<char*>(outBuffer_.get()), 0, outLength, &times);
    return 0;
  }

  if (targetChannels != deviceChannels) {
    if (!Reserve(outBuffer_, outBufferSamples_, uint64_t{frameCount} * targetChannels)) {
      return 0;
    }
    outBufferFrames_ = std::max(outBufferFrames_, frameCount);
    const uint32_t outLength =
        MapChannels(pcm, outBuffer_.get(), frameCount, deviceChannels, targetChannels);
    OnAudioData(reinterpret_cast<char*>(outBuffer_.get()), 0, outLength, &times);
    return 0;
  }

  // The device's own block, without a copy.
  OnAudioData(static_cast<char*>(const_cast<void*>(samples)), 0,
              int64_t{bytesPerFrame} * frameCount, &times);
  return 0;
}

int32_t AudioProcessTransport::NeedMorePlayData(uint32_t sampleCount, uint8_t bytesPerSampleFrame,
                                                uint8_t channels, uint32_t samplesPerSecond,
                                                void* destination, uint32_t& samplesOut) {
  (void)sampleCount, (void)bytesPerSampleFrame, (void)channels, (void)samplesPerSecond;
  (void)destination, (void)samplesOut;
  return 0;
}

int32_t AudioProcessTransport::ResampleBlock(const int16_t* samples, uint32_t deviceRate,
                                             uint32_t targetRate, uint8_t deviceChannels,
                                             uint8_t targetChannels, uint32_t inCount,
                                             uint32_t outBufferFrames, uint32_t& outLength) {
  if (!converter_ && !converterFailed_) {
    converter_.reset(new (std::nothrow) SampleRateConverter(1, converterType_));
    if (converter_ && !converter_->IsReady()) {
      converterFailed_ = true;
      converter_.reset();
    }
  }
  if (!converter_) {
    return -1;
  }
  if (samples == nullptr || deviceRate == 0 || targetRate == 0 || deviceChannels == 0 ||
      targetChannels == 0 ||
      !src_is_valid_ratio(SampleRateConverter::Ratio(deviceRate, targetRate))) {
    return -4;
  }

  const uint32_t frames = inCount / 2;
  const uint64_t capacityFrames =
      ResampleCapacityFrames(std::max(outBufferFrames, outBufferFrames_));
  if (!Reserve(floatOut_, floatOutFrames_, capacityFrames)) {
    return -2;
  }
  if (!Reserve(floatIn_, floatInFrames_, frames)) {
    return -3;
  }
  if (!Reserve(outBuffer_, outBufferSamples_, capacityFrames * targetChannels)) {
    return -2;
  }
  outBufferFrames_ = std::max(outBufferFrames_, outBufferFrames);

  float* in = floatIn_.get();
  for (uint32_t i = 0; i < frames; ++i) {
    in[i] = Pcm16ToFloat(samples[static_cast<size_t>(i) * deviceChannels]);
  }
  uint32_t generated = 0;
  if (converter_->Convert(in, floatOut_.get(), static_cast<int32_t>(frames),
                          static_cast<int32_t>(capacityFrames), deviceRate, targetRate,
                          generated) != 0) {
    return -4;
  }
  const float* converted = floatOut_.get();
  int16_t* out = outBuffer_.get();
  for (uint32_t j = 0; j < generated; ++j) {
    const int16_t sample = FloatToPcm16(converted[j]);
    out[static_cast<size_t>(j) * targetChannels] = sample;
    if (targetChannels == 2) {
      out[2 * static_cast<size_t>(j) + 1] = sample;
    }
  }
  outLength = uint32_t{targetChannels} * generated * 2;
  return 0;
}

}  // namespace sonavel
