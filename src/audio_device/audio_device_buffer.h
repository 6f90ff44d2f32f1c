// Sits between a device's audio threads and the application's AudioTransport: keeps the
// stream formats, one recorded and one playout block, the side information that travels with
// recorded data, and optional raw recordings of both directions.
#ifndef SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_BUFFER_H_
#define SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_BUFFER_H_

#include <cstdint>
#include <memory>

#include "audio_device/audio_device_defines.h"

namespace sonavel {

class AudioTransport;
class CriticalSectionWrapper;
class FileWrapper;

// The largest block in either direction: 10 ms of 48 kHz stereo 16-bit audio.
constexpr uint32_t kMaxBufferSizeBytes = 3840;

class AudioDeviceBuffer {
 public:
  AudioDeviceBuffer();
  ~AudioDeviceBuffer();
  AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
  AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

  void SetId(uint32_t id);
  int32_t RegisterAudioCallback(AudioTransport* audioCallback);
  // The callback lock: held around every call into the transport.
  CriticalSectionWrapper* CallbackLock() const { return _critSectCb.get(); }

  int32_t InitPlayout();
  int32_t InitRecording();
  int32_t InitLoopback();

  int32_t SetRecordingSampleRate(uint32_t fsHz);
  int32_t SetPlayoutSampleRate(uint32_t fsHz);
  int32_t RecordingSampleRate() const;
  int32_t PlayoutSampleRate() const;

  int32_t SetRecordingChannels(uint8_t channels);
  int32_t SetPlayoutChannels(uint8_t channels);
  uint8_t RecordingChannels() const;
  uint8_t PlayoutChannels() const;
  int32_t SetRecordingChannel(ChannelType channel) { return SelectRecordingChannel(channel); }
  int32_t SelectRecordingChannel(ChannelType channel);
  int32_t RecordingChannel(ChannelType& channel) const { return RecordingChannelMode(channel); }
  int32_t RecordingChannelMode(ChannelType& channel) const;

  int32_t StoreRecordedBlock(const void* audioBuffer, uint32_t sampleCount);
  int32_t SetCurrentMicLevel(uint32_t level);
  int32_t SetDelayData(uint32_t playoutDelayMs, uint32_t recordingDelayMs, int32_t clockDrift);
  int32_t SetTypingStatus(bool typingStatus);
  // The capture time of the next delivered block's first frame (performance counter, 100-ns
  // units), handed to the transport with that block only.
  void SetRecordedBlockTime(int64_t captureTime);
  int32_t DeliverRecordedBlock();
  uint32_t NewMicLevel() const;

  int32_t RequestPlayoutBlock(uint32_t sampleCount);
  int32_t GetPlayoutData(void* audioBuffer);

  int32_t StartInputFileRecording(const char fileName[kAdmMaxFileNameSize]);
  int32_t StopInputFileRecording();
  int32_t StartOutputFileRecording(const char fileName[kAdmMaxFileNameSize]);
  int32_t StopOutputFileRecording();

 private:
  int32_t _id;
  // _critSect guards the formats, the blocks and the files; _critSectCb the transport and
  // every call into it. Where both are held, _critSectCb is taken first.
  std::unique_ptr<CriticalSectionWrapper> _critSect;
  std::unique_ptr<CriticalSectionWrapper> _critSectCb;
  AudioTransport* _ptrCbAudioTransport;

  uint32_t _recSampleRate;
  uint32_t _playSampleRate;
  uint8_t _recChannels;
  uint8_t _playChannels;
  ChannelType _recChannel;
  uint8_t _recBytesPerSample;
  uint8_t _playBytesPerSample;

  int8_t _recBuffer[kMaxBufferSizeBytes];
  uint32_t _recSamples;
  uint32_t _recSize;

  int8_t _playBuffer[kMaxBufferSizeBytes];
  uint32_t _playSamples;
  uint32_t _playSize;

  std::unique_ptr<FileWrapper> _recFile;
  std::unique_ptr<FileWrapper> _playFile;

  uint32_t _currentMicLevel;
  uint32_t _newMicLevel;
  bool _typingStatus;

  uint32_t _playDelayMS;
  uint32_t _recDelayMS;
  int32_t _clockDrift;
  int64_t _recBlockTime = 0;
  bool _recBlockTimeSet = false;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_AUDIO_DEVICE_BUFFER_H_
