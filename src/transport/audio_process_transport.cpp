#include "transport/audio_process_transport.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "transport/rate_converter.h"
#include "transport/sample_format.h"
#include "transport/sample_rate_converter.h"

namespace sonavel {

namespace {

// Far above any 10 ms block; keeps every size and byte count well inside 32 bits.
constexpr uint64_t kMaxBlockSamples = uint64_t{1} << 24;

// Output room for one block. libsamplerate's output per call wanders around the nominal block by
// about one input frame's worth (up to 256 frames at its largest ratio), and soxr emits its
// output in bursts of up to a few thousand frames; a converter without room leaves input unused.
uint64_t ConvertCapacityFrames(uint64_t nominalFrames) {
  return 2 * nominalFrames + 4096;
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

uint64_t FramesDue(uint64_t inFrames, uint32_t inRate, uint32_t outRate) {
  return inFrames * outRate / inRate;
}

// How far a new converter's output falls behind the frames due at the output rate while it runs
// on blocks of blockFrames frames: the silence a converted stream starts with, so that every
// block can be delivered whole at the input block that completes it. Measured on a twin of the
// converter fed silence (the frame counts a converter produces do not depend on the samples);
// soxr's bursts take a couple of seconds to show their longest gap. One frame more covers
// libsamplerate's one-frame wobble beyond the blocks measured. 0 when it cannot be measured.
uint32_t StartDeficit(CaptureConverter kind, int srcType, int32_t channels, uint32_t inRate,
                      uint32_t outRate, uint32_t blockFrames) {
  if (blockFrames == 0) {
    return 0;
  }
  try {
    const std::unique_ptr<RateConverter> twin = CreateRateConverter(kind, srcType, channels);
    if (!twin || !twin->IsReady()) {
      return 0;
    }
    const uint64_t blocks =
        kind == kConverterSoxr ? std::max<uint64_t>(16, 2ull * inRate / blockFrames + 1) : 20;
    const uint64_t capacity = ConvertCapacityFrames(FramesDue(blockFrames, inRate, outRate) + 1);
    const std::vector<float> in(static_cast<size_t>(blockFrames) * channels, 0.0f);
    std::vector<float> out(static_cast<size_t>(capacity) * channels);
    uint64_t generated = 0;
    uint64_t deficit = 0;
    for (uint64_t b = 1; b <= blocks; ++b) {
      uint32_t made = 0;
      if (twin->Convert(in.data(), out.data(), static_cast<int32_t>(blockFrames),
                        static_cast<int32_t>(capacity), inRate, outRate, made) != 0) {
        return 0;
      }
      generated += made;
      const uint64_t due = FramesDue(b * blockFrames, inRate, outRate);
      if (due > generated) {
        deficit = std::max(deficit, due - generated);
      }
    }
    return static_cast<uint32_t>(std::min<uint64_t>(deficit + 1, kMaxBlockSamples));
  } catch (...) {
    return 0;
  }
}

// The device's frames as the converter's floats: the mean of all device channels for one
// converter channel, the first two channels for two.
void ToConverterInput(const int16_t* in, uint32_t frames, uint8_t deviceChannels,
                      int32_t converterChannels, float* out) {
  if (converterChannels == 2) {
    for (uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = Pcm16ToFloat(in[static_cast<size_t>(i) * deviceChannels]);
      out[2 * i + 1] = Pcm16ToFloat(in[static_cast<size_t>(i) * deviceChannels + 1]);
    }
    return;
  }
  if (deviceChannels == 1) {
    for (uint32_t i = 0; i < frames; ++i) {
      out[i] = Pcm16ToFloat(in[i]);
    }
    return;
  }
  const float scale = Pcm16ToFloat(1) / static_cast<float>(deviceChannels);
  for (uint32_t i = 0; i < frames; ++i) {
    int32_t sum = 0;
    for (uint8_t c = 0; c < deviceChannels; ++c) {
      sum += in[static_cast<size_t>(i) * deviceChannels + c];
    }
    out[i] = static_cast<float>(sum) * scale;
  }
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
  if (deviceRate != deviceSegmentRate_) {
    // A new device (one that follows the default output) may come at another rate.
    if (deviceSegmentRate_ != 0) {
      deviceSecondsBefore_ += static_cast<double>(deviceSegmentFrames_) / deviceSegmentRate_;
    }
    deviceSegmentFrames_ = 0;
    deviceSegmentRate_ = deviceRate;
  }
  if (pendingTimeSet_) {
    pendingTimeSet_ = false;
    haveBlockTime_ = true;
    blockTime_ = pendingTime_;
    blockTimeSeconds_ =
        deviceSecondsBefore_ + static_cast<double>(deviceSegmentFrames_) / deviceRate;
  }
  deviceSegmentFrames_ += frameCount;

  if (targetChannels > 2 && targetChannels != deviceChannels) {
    // No layout is defined for more host channels than the device has: nothing is delivered
    // (the host is never called without data).
    return 0;
  }
  if (carry_.Rate() != targetRate || carry_.Channels() != targetChannels) {
    carry_.Start(targetRate, targetChannels);
    framesDue_ = 0;
    dueRemainder_ = 0;
  }
  AddFramesDue(frameCount, deviceRate, targetRate);

  if (targetRate != deviceRate) {
    if (frameCount > kMaxBlockSamples || ResampleBlock(pcm, frameCount, deviceChannels, deviceRate,
                                                       targetRate, targetChannels) != 0) {
      return 0;
    }
    DeliverCarriedBlocks(targetChannels);
    return 0;
  }

  if (targetChannels == deviceChannels && carry_.HeldFrames() == 0 &&
      frameCount == carry_.NextBlockFrames() && carry_.NextBlockEnd() <= framesDue_) {
    // The device's own block, without a copy.
    const AudioDataTimes times = TimesOf(carry_.NextBlockStart(), targetRate);
    carry_.SkipBlock();
    OnAudioData(static_cast<char*>(const_cast<void*>(samples)), 0,
                int64_t{bytesPerFrame} * frameCount, &times);
    return 0;
  }
  if (!MapIntoCarry(pcm, frameCount, deviceChannels, targetChannels)) {
    return 0;
  }
  DeliverCarriedBlocks(targetChannels);
  return 0;
}

void AudioProcessTransport::AddFramesDue(uint32_t frameCount, uint32_t deviceRate,
                                         uint32_t targetRate) {
  if (deviceRate != dueRemainderRate_) {
    // A new device rate: the fraction of a frame counted at the old one is dropped.
    dueRemainder_ = 0;
    dueRemainderRate_ = deviceRate;
  }
  const uint64_t scaled = uint64_t{frameCount} * targetRate + dueRemainder_;
  framesDue_ += scaled / deviceRate;
  dueRemainder_ = scaled % deviceRate;
}

void AudioProcessTransport::OnRecordedBlockTime(int64_t captureTime) {
  pendingTime_ = captureTime;
  pendingTimeSet_ = true;
}

AudioDataTimes AudioProcessTransport::TimesOf(uint64_t outStart, uint32_t targetRate) const {
  if (!timestamps_) {
    return AudioDataTimes{0, 0};
  }
  const auto position = static_cast<int64_t>(outStart);
  if (!haveBlockTime_ || targetRate == 0) {
    return AudioDataTimes{0, position};
  }
  // Delivered frame p holds the device's sound at (p - silence) / targetRate seconds into the
  // capture (silence: what the converters started with); the newest device block began
  // blockTimeSeconds_ in.
  const double seconds =
      (static_cast<double>(outStart) - static_cast<double>(converterSilenceFrames_)) / targetRate -
      blockTimeSeconds_;
  return AudioDataTimes{blockTime_ + std::llround(seconds * 1e7), position};
}

void AudioProcessTransport::DeliverCarriedBlocks(uint8_t targetChannels) {
  const uint32_t targetRate = carry_.Rate();
  carry_.DeliverBlocks(framesDue_, [&](const int16_t* block, uint32_t frames) {
    const AudioDataTimes times = TimesOf(carry_.NextBlockStart(), targetRate);
    OnAudioData(reinterpret_cast<char*>(const_cast<int16_t*>(block)), 0,
                int64_t{frames} * 2 * targetChannels, &times);
  });
}

bool AudioProcessTransport::MapIntoCarry(const int16_t* in, uint32_t frames, uint8_t deviceChannels,
                                         uint8_t targetChannels) {
  if (uint64_t{frames} * std::max(deviceChannels, targetChannels) > kMaxBlockSamples ||
      !carry_.Reserve(frames)) {
    return false;
  }
  int16_t* out = carry_.Tail();
  if (deviceChannels == targetChannels) {
    std::memcpy(out, in, static_cast<size_t>(frames) * deviceChannels * sizeof(int16_t));
  } else if (targetChannels == 1 && deviceChannels == 2) {
    // The mean of the channels: always within 16 bits, so it never clips.
    for (uint32_t i = 0; i < frames; ++i) {
      out[i] = static_cast<int16_t>((int32_t{in[2 * i]} + in[2 * i + 1]) / 2);
    }
  } else if (targetChannels == 1) {
    for (uint32_t i = 0; i < frames; ++i) {
      int32_t sum = 0;
      for (uint8_t c = 0; c < deviceChannels; ++c) {
        sum += in[static_cast<size_t>(i) * deviceChannels + c];
      }
      out[i] = static_cast<int16_t>(sum / deviceChannels);
    }
  } else if (deviceChannels == 1) {
    for (uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = in[i];
      out[2 * i + 1] = in[i];
    }
  } else {
    // Stereo from a wider device: its first two (front) channels.
    for (uint32_t i = 0; i < frames; ++i) {
      out[2 * i] = in[static_cast<size_t>(i) * deviceChannels];
      out[2 * i + 1] = in[static_cast<size_t>(i) * deviceChannels + 1];
    }
  }
  carry_.Commit(frames);
  return true;
}

int32_t AudioProcessTransport::NeedMorePlayData(uint32_t sampleCount, uint8_t bytesPerSampleFrame,
                                                uint8_t channels, uint32_t samplesPerSecond,
                                                void* destination, uint32_t& samplesOut) {
  (void)sampleCount, (void)bytesPerSampleFrame, (void)channels, (void)samplesPerSecond;
  (void)destination, (void)samplesOut;
  return 0;
}

int32_t AudioProcessTransport::PrepareConverter(uint32_t deviceRate, uint32_t targetRate,
                                                int32_t channels, uint32_t frameCount) {
  if (converter_ && converterMadeKind_ == converterKind_ && converterInRate_ == deviceRate &&
      converterOutRate_ == targetRate && converterChannels_ == channels) {
    return 0;
  }
  if (converterFailed_ && converterMadeKind_ == converterKind_) {
    return -1;
  }
  if (converterKind_ == kConverterSincFastest &&
      !src_is_valid_ratio(SampleRateConverter::Ratio(deviceRate, targetRate))) {
    return -4;
  }
  converter_.reset();
  converterDelayFrames_ = 0;
  converterMadeKind_ = converterKind_;
  converterFailed_ = false;
  std::unique_ptr<RateConverter> made =
      CreateRateConverter(converterKind_, converterType_, channels);
  if (!made) {
    return -1;
  }
  if (!made->IsReady()) {
    converterFailed_ = true;
    return -1;
  }
  const uint32_t delay =
      StartDeficit(converterKind_, converterType_, channels, deviceRate, targetRate, frameCount);
  if (!carry_.AppendSilence(delay)) {
    return -2;
  }
  converter_ = std::move(made);
  converterInRate_ = deviceRate;
  converterOutRate_ = targetRate;
  converterChannels_ = channels;
  converterDelayFrames_ = delay;
  converterSilenceFrames_ += delay;
  return 0;
}

int32_t AudioProcessTransport::ResampleBlock(const int16_t* samples, uint32_t frameCount,
                                             uint8_t deviceChannels, uint32_t deviceRate,
                                             uint32_t targetRate, uint8_t targetChannels) {
  if (samples == nullptr || deviceRate == 0 || targetRate == 0 || deviceChannels == 0 ||
      targetChannels == 0 || targetChannels > 2 || frameCount > kMaxBlockSamples) {
    return -4;
  }
  // Two converter channels only when both sides have them; mono is mixed before converting.
  const int32_t converterChannels = (targetChannels == 2 && deviceChannels >= 2) ? 2 : 1;
  const int32_t prepared = PrepareConverter(deviceRate, targetRate, converterChannels, frameCount);
  if (prepared != 0) {
    return prepared;
  }

  const uint64_t capacityFrames =
      ConvertCapacityFrames(FramesDue(frameCount, deviceRate, targetRate) + 1);
  if (!Reserve(floatOut_, floatOutSamples_, capacityFrames * converterChannels) ||
      !carry_.Reserve(capacityFrames)) {
    return -2;
  }
  if (!Reserve(floatIn_, floatInSamples_, uint64_t{frameCount} * converterChannels)) {
    return -3;
  }
  ToConverterInput(samples, frameCount, deviceChannels, converterChannels, floatIn_.get());
  uint32_t generated = 0;
  if (converter_->Convert(floatIn_.get(), floatOut_.get(), static_cast<int32_t>(frameCount),
                          static_cast<int32_t>(capacityFrames), deviceRate, targetRate,
                          generated) != 0) {
    return -4;
  }
  const float* converted = floatOut_.get();
  int16_t* out = carry_.Tail();
  if (converterChannels == targetChannels) {
    const size_t count = static_cast<size_t>(generated) * targetChannels;
    for (size_t i = 0; i < count; ++i) {
      out[i] = FloatToPcm16(converted[i]);
    }
  } else {
    for (uint32_t j = 0; j < generated; ++j) {
      const int16_t sample = FloatToPcm16(converted[j]);
      out[2 * static_cast<size_t>(j)] = sample;
      out[2 * static_cast<size_t>(j) + 1] = sample;
    }
  }
  carry_.Commit(generated);
  return 0;
}

}  // namespace sonavel
