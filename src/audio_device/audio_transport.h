// The interface through which the audio device buffer talks to the application.
#ifndef SONAVEL_AUDIO_DEVICE_AUDIO_TRANSPORT_H_
#define SONAVEL_AUDIO_DEVICE_AUDIO_TRANSPORT_H_

#include <cstdint>

namespace sonavel {

class AudioTransport {
 public:
  // One block of interleaved signed 16-bit PCM. 0, or -1 for failure.
  virtual int32_t OnRecordedData(const void* samples, uint32_t sampleCount,
                                 uint8_t bytesPerSampleFrame, uint8_t channels,
                                 uint32_t samplesPerSecond, uint32_t totalDelayMs,
                                 int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                 uint32_t& newMicLevel) = 0;
  // Fills destination with sampleCount frames of playout; 0 on success.
  virtual int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t bytesPerSampleFrame,
                                   uint8_t channels, uint32_t samplesPerSecond, void* destination,
                                   uint32_t& samplesOut) = 0;
  // Never called by the library.
  virtual int32_t OnUnmixedRecordedData(const void* samples, uint32_t sampleCount,
                                        uint8_t bytesPerSampleFrame, uint8_t channels,
                                        uint32_t samplesPerSecond, uint32_t totalDelayMs,
                                        int32_t clockDrift, uint32_t currentMicLevel,
                                        bool keyPressed, uint32_t& newMicLevel) {
    (void)samples, (void)sampleCount, (void)bytesPerSampleFrame, (void)channels;
    (void)samplesPerSecond, (void)totalDelayMs, (void)clockDrift, (void)currentMicLevel;
    (void)keyPressed, (void)newMicLevel;
    return 0;
  }
  virtual ~AudioTransport() = default;
  // The capture time (performance counter, 100-ns units) of the first frame of the block that
  // OnRecordedData receives next. Capture streams that know it call it before each block.
  virtual void OnRecordedBlockTime(int64_t captureTime) { (void)captureTime; }
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_AUDIO_TRANSPORT_H_
