// Receives each captured loopback block from the audio device buffer, brings it to the rate and
// channel count the host asked for and hands it to the host's LoopbackDataCallback in blocks of
// exactly 10 ms (see BlockCarry).
//
// Runs on the capture thread. The rate, channel count, converter and callback are set before the
// capture starts. Buffers grow when a block needs more room than any before it; blocks of a size
// seen before allocate nothing. A block that cannot be converted is not delivered.
#ifndef SONAVEL_TRANSPORT_AUDIO_PROCESS_TRANSPORT_H_
#define SONAVEL_TRANSPORT_AUDIO_PROCESS_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "audio_device/audio_transport.h"
#include "sonavel/sonavel.h"
#include "transport/block_carry.h"
#include "transport/i_audio_transport.h"

namespace sonavel {

class RateConverter;

class AudioProcessTransport : public IAudioTransport, public AudioTransport {
 public:
  AudioProcessTransport();
  // converterType is the libsamplerate converter of kConverterSincFastest; tests pass an
  // invalid one to make creation fail.
  explicit AudioProcessTransport(int converterType);
  ~AudioProcessTransport() override;
  AudioProcessTransport(const AudioProcessTransport&) = delete;
  AudioProcessTransport& operator=(const AudioProcessTransport&) = delete;

  // 0 means: as the device delivers (adopted from the first block).
  int32_t SetSampleRate(int rate);
  int32_t SampleRate(int& rate);
  int32_t SetChannels(int channels);
  int32_t Channels(int& channels);
  // An empty function stops delivery. Call it holding the lock the deliveries run under (the
  // device buffer's callback lock), or before any delivery can happen: the replaced callback is
  // never entered after this returns. Called from inside the callback itself, the running
  // callback is kept until it returns and destroyed then; otherwise the replaced callback is
  // handed back, for the caller to destroy once it has let go of the lock.
  LoopbackDataCallback SetCallback(LoopbackDataCallback callback);
  // True on the thread that is running this transport's callback right now.
  bool DeliveringOnThisThread() const;
  // Blocks handed to the callback (calls made); reset to 0 by ResetDeliveredBlocks.
  uint64_t DeliveredBlocks() const { return deliveredBlocks_.load(std::memory_order_relaxed); }
  void ResetDeliveredBlocks() { deliveredBlocks_.store(0, std::memory_order_relaxed); }
  // The converter for blocks at another rate; kConverterSincFastest unless set.
  void SetConverter(CaptureConverter converter) { converterKind_ = converter; }
  // Whether the callback's two 64-bit arguments carry the block's capture time and position
  // (see the public header); off: both 0.
  void SetTimestamps(bool timestamps) { timestamps_ = timestamps; }

  bool OnAudioData(char* data, int reserved, int64_t length, const AudioDataTimes* times) override;

  // Always 0.
  int32_t OnRecordedData(const void* samples, uint32_t frameCount, uint8_t bytesPerFrame,
                         uint8_t deviceChannels, uint32_t deviceRate, uint32_t totalDelayMs,
                         int32_t clockDrift, uint32_t micLevel, bool keyPressed,
                         uint32_t& newMicLevel) override;
  void OnRecordedBlockTime(int64_t captureTime) override;
  // Capture only: supplies nothing.
  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t bytesPerSampleFrame, uint8_t channels,
                           uint32_t samplesPerSecond, void* destination,
                           uint32_t& samplesOut) override;

  // Frames of silence the current converter's output was started with (0 without one): the
  // delivered frame j + delay holds the device's sound at frame j of the delivered rate.
  uint32_t ConverterDelayFrames() const { return converterDelayFrames_; }

  // Converts one block of frameCount device frames to targetRate and targetChannels (1 or 2) and
  // adds the result to the blocks waiting for delivery. 0, or -1 when the converter could not
  // be created, -2 / -3 when the output / input buffers could not be allocated, -4 when the block
  // cannot be converted (a ratio the converter refuses, a zero rate or channel count, or a
  // conversion error).
  int32_t ResampleBlock(const int16_t* samples, uint32_t frameCount, uint8_t deviceChannels,
                        uint32_t deviceRate, uint32_t targetRate, uint8_t targetChannels);

 private:
  // Makes the converter for this rate pair and channel count, when it is not the current one.
  int32_t PrepareConverter(uint32_t deviceRate, uint32_t targetRate, int32_t channels,
                           uint32_t frameCount);
  // Same-rate channel mapping into the carry. False when there is no room.
  bool MapIntoCarry(const int16_t* in, uint32_t frames, uint8_t deviceChannels,
                    uint8_t targetChannels);
  // Counts the frames at the delivered rate that this device block completes.
  void AddFramesDue(uint32_t frameCount, uint32_t deviceRate, uint32_t targetRate);
  void DeliverCarriedBlocks(uint8_t targetChannels);
  // The callback's times for the block that starts at frame outStart of the delivered stream.
  AudioDataTimes TimesOf(uint64_t outStart, uint32_t targetRate) const;

  const int converterType_;
  CaptureConverter converterKind_ = kConverterSincFastest;
  // Two slots, so that the callback can be replaced while it runs without touching the
  // running function object: callbacks_[active_] is the one the next block goes to.
  LoopbackDataCallback callbacks_[2];
  int active_ = 0;
  int running_ = -1;  // the slot whose callback is running, -1 between calls
  std::atomic<uint64_t> deliveredBlocks_{0};
  std::unique_ptr<RateConverter> converter_;
  // What converter_ was made for.
  CaptureConverter converterMadeKind_ = kConverterSincFastest;
  uint32_t converterInRate_ = 0;
  uint32_t converterOutRate_ = 0;
  int32_t converterChannels_ = 0;
  uint32_t converterDelayFrames_ = 0;
  // Set when libsamplerate refused a converter: not retried for this transport.
  bool converterFailed_ = false;
  // Written on the capture thread when adopted from the first block; the host may read them
  // back meanwhile.
  std::atomic<int32_t> sampleRate_{0};
  std::atomic<int32_t> channels_{0};
  BlockCarry carry_;
  // Frames at the delivered rate that the device's blocks so far stand for (since the carry
  // started), and the fraction of a frame left over, in units of 1 / dueRemainderRate_.
  uint64_t framesDue_ = 0;
  uint64_t dueRemainder_ = 0;
  uint32_t dueRemainderRate_ = 0;
  // Timestamps: the newest device block's capture time and its first frame (device frames since
  // the capture's start), and the time announced for the next block.
  bool timestamps_ = false;
  bool pendingTimeSet_ = false;
  int64_t pendingTime_ = 0;
  bool haveBlockTime_ = false;
  int64_t blockTime_ = 0;
  double blockTimeSeconds_ = 0.0;  // device audio before the newest block, in seconds
  // Device audio received so far: whole segments at earlier rates, and frames at the current.
  double deviceSecondsBefore_ = 0.0;
  uint64_t deviceSegmentFrames_ = 0;
  uint32_t deviceSegmentRate_ = 0;
  // Silence every converter made so far started with, at the delivered rate.
  uint64_t converterSilenceFrames_ = 0;
  std::unique_ptr<float[]> floatIn_;
  uint64_t floatInSamples_ = 0;
  std::unique_ptr<float[]> floatOut_;
  uint64_t floatOutSamples_ = 0;
};

}  // namespace sonavel

#endif  // SONAVEL_TRANSPORT_AUDIO_PROCESS_TRANSPORT_H_
