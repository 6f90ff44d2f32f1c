/*
 * Moves audio between a device's threads and a registered AudioTransport, one block at a time in
 * each direction. Recording pushes: StoreRecordedBlock copies the device's block, then
 * DeliverRecordedBlock passes it on with the delay, drift, mic level and typing values set
 * beforehand. Playout pulls: RequestPlayoutBlock has the transport fill the play buffer, then
 * GetPlayoutData copies it out to the device. Sample rates and channel counts must be set first,
 * because zero means unset and the block calls refuse it.
 */
#include "audio_device/audio_device_buffer.h"

#include <cstring>
#include <limits>
#include <new>

#include "audio_device/audio_transport.h"
#include "system/critical_section_wrapper.h"
#include "system/file_wrapper.h"
#include "system/trace.h"

namespace sonavel {

namespace {

// Turns a null factory result into an exception, so construction fails as a whole, members already
// built are released, and no method has to test its locks or files for null.
template <typename T>
T* Created(T* object) {
  if (object == nullptr) {
    throw std::bad_alloc();
  }
  return object;
}

// The byte size of sampleCount frames, or false when it exceeds one block. Counts whose byte
// size does not fit 32 bits are refused before they can wrap.
bool BlockBytes(uint32_t sampleCount, uint8_t bytesPerFrame, uint32_t& bytes) {
  // Multiplied in 64 bits: 1073741824 frames of 4 bytes make 4294967296, which would wrap to 0 in
  // 32 bits and pass the limit.
  const uint64_t size = static_cast<uint64_t>(sampleCount) * bytesPerFrame;
  // The size is filled in on refusal too, clamped rather than truncated, because
  // RequestPlayoutBlock keeps it in _playSize and GetPlayoutData must still see a value above the
  // limit.
  bytes = size > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(size);
  return size <= kMaxBufferSizeBytes;
}

}  // namespace

// Zero rates, channel counts and frame sizes mark both directions as unconfigured until the
// setters run. The zero block sizes make an early GetPlayoutData copy nothing and return 0.
AudioDeviceBuffer::AudioDeviceBuffer()
    : _id(-1),
      _critSect(Created(NewCriticalSection())),
      _critSectCb(Created(NewCriticalSection())),
      _ptrCbAudioTransport(nullptr),
      _recSampleRate(0),
      _playSampleRate(0),
      _recChannels(0),
      _playChannels(0),
      _recChannel(kChannelBoth),
      _recBytesPerSample(0),
      _playBytesPerSample(0),
      _recBuffer(),
      _recSamples(0),
      _recSize(0),
      _playBuffer(),
      _playSamples(0),
      _playSize(0),
      _recFile(Created(NewFileWrapper())),
      _playFile(Created(NewFileWrapper())),
      _currentMicLevel(0),
      _newMicLevel(0),
      _typingStatus(false),
      _playDelayMS(0),
      _recDelayMS(0),
      _clockDrift(0) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s created",
               "sonavel::AudioDeviceBuffer::AudioDeviceBuffer");
}

AudioDeviceBuffer::~AudioDeviceBuffer() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s destroyed",
               "sonavel::AudioDeviceBuffer::~AudioDeviceBuffer");
  // The scoped lock is released when the body ends, before the members are destroyed, so _critSect
  // still exists at that point.
  CriticalSectionScoped lock(_critSect.get());
  _recFile->Flush();
  _recFile->CloseFile();
  _recFile.reset();
  _playFile->Flush();
  _playFile->CloseFile();
  _playFile.reset();
}

// Traced under the old id, so the log ties the old id to the new one.
void AudioDeviceBuffer::SetId(uint32_t id) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "AudioDeviceBuffer::SetId(id=%d)",
               static_cast<int32_t>(id));
  _id = static_cast<int32_t>(id);
}

// Waits for a delivery or playout request running on another thread, so once this returns no other
// thread is still inside the previous transport. The pointer is not owned; null detaches, after
// which blocks are dropped with a warning.
int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* audioCallback) {
  CriticalSectionScoped lock(_critSectCb.get());
  _ptrCbAudioTransport = audioCallback;
  return 0;
}

// Only traces: formats, stored blocks and open files carry over unchanged. The same holds for the
// two calls below.
int32_t AudioDeviceBuffer::InitPlayout() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceBuffer::InitPlayout");
  return 0;
}

int32_t AudioDeviceBuffer::InitRecording() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceBuffer::InitRecording");
  return 0;
}

int32_t AudioDeviceBuffer::InitLoopback() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceBuffer::InitLoopback");
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t fsHz) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id,
               "AudioDeviceBuffer::SetRecordingSampleRate(fsHz=%u)", fsHz);
  CriticalSectionScoped lock(_critSect.get());
  _recSampleRate = fsHz;
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t fsHz) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id,
               "AudioDeviceBuffer::SetPlayoutSampleRate(fsHz=%u)", fsHz);
  CriticalSectionScoped lock(_critSect.get());
  _playSampleRate = fsHz;
  return 0;
}

int32_t AudioDeviceBuffer::RecordingSampleRate() const {
  CriticalSectionScoped lock(_critSect.get());
  return static_cast<int32_t>(_recSampleRate);
}

int32_t AudioDeviceBuffer::PlayoutSampleRate() const {
  CriticalSectionScoped lock(_critSect.get());
  return static_cast<int32_t>(_playSampleRate);
}

int32_t AudioDeviceBuffer::SetRecordingChannels(uint8_t channels) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id,
               "AudioDeviceBuffer::SetRecordingChannels(channels=%u)", channels);
  CriticalSectionScoped lock(_critSect.get());
  _recChannels = channels;
  // Samples are 16 bits wide, so a stereo frame takes 4 bytes. This also undoes the effect of an
  // earlier SelectRecordingChannel: with 4-byte frames StoreRecordedBlock copies both channels, so
  // select the channel after setting the count.
  _recBytesPerSample = static_cast<uint8_t>(2 * channels);
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutChannels(uint8_t channels) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id,
               "AudioDeviceBuffer::SetPlayoutChannels(channels=%u)", channels);
  CriticalSectionScoped lock(_critSect.get());
  _playChannels = channels;
  _playBytesPerSample = static_cast<uint8_t>(2 * channels);
  return 0;
}

uint8_t AudioDeviceBuffer::RecordingChannels() const {
  CriticalSectionScoped lock(_critSect.get());
  return _recChannels;
}

uint8_t AudioDeviceBuffer::PlayoutChannels() const {
  CriticalSectionScoped lock(_critSect.get());
  return _playChannels;
}

int32_t AudioDeviceBuffer::SelectRecordingChannel(ChannelType channel) {
  CriticalSectionScoped lock(_critSect.get());
  // A mono stream has nothing to pick from, and kChannelBoth would wrongly double its 2-byte
  // frame.
  if (_recChannels == 1) {
    return -1;
  }
  _recChannel = channel;
  // The frame size describes what is stored, not what the device supplies: 4 bytes for both
  // channels, 2 for one.
  _recBytesPerSample = channel == kChannelBoth ? 4 : 2;
  return 0;
}

int32_t AudioDeviceBuffer::RecordingChannelMode(ChannelType& channel) const {
  CriticalSectionScoped lock(_critSect.get());
  channel = _recChannel;
  return 0;
}

// Replaces the previous block, delivered or not. An unset format or a null buffer returns before
// anything changes, whereas an oversized block also clears what was stored.
int32_t AudioDeviceBuffer::StoreRecordedBlock(const void* audioBuffer, uint32_t sampleCount) {
  CriticalSectionScoped lock(_critSect.get());
  if (_recBytesPerSample == 0 || audioBuffer == nullptr) {
    return -1;
  }
  uint32_t size = 0;
  if (!BlockBytes(sampleCount, _recBytesPerSample, size)) {
    // Nothing of a refused block may be delivered.
    _recSamples = 0;
    // DeliverRecordedBlock refuses a block of zero samples.
    _recSize = 0;
    return -1;
  }
  _recSamples = sampleCount;
  _recSize = size;

  // One channel is picked only out of a stereo stream whose frames shrank to one sample;
  // anything else is copied as it comes.
  const bool pickOneChannel =
      _recChannel != kChannelBoth && _recChannels == 2 && _recBytesPerSample == 2;
  if (pickOneChannel) {
    const int16_t* in = static_cast<const int16_t*>(audioBuffer);
    // Samples are interleaved left, right. For the right channel, frame 3 is read from in[7] and
    // lands in bytes 6 and 7 of _recBuffer. The input therefore holds twice as many bytes as size
    // says.
    const size_t offset = _recChannel == kChannelRight ? 1 : 0;
    int16_t sample;
    for (uint32_t i = 0; i < sampleCount; ++i) {
      sample = in[2 * static_cast<size_t>(i) + offset];
      memcpy(_recBuffer + 2 * static_cast<size_t>(i), &sample, sizeof(sample));
    }
  } else {
    memcpy(_recBuffer, audioBuffer, size);
  }

  // The file receives the block as stored, so it is mono while one channel is picked.
  if (_recFile->IsOpen()) {
    _recFile->Write(_recBuffer, static_cast<int>(size));
  }
  return 0;
}

int32_t AudioDeviceBuffer::SetCurrentMicLevel(uint32_t level) {
  _currentMicLevel = level;
  return 0;
}

int32_t AudioDeviceBuffer::SetDelayData(uint32_t playoutDelayMs, uint32_t recordingDelayMs,
                                        int32_t clockDrift) {
  // Summed in 64 bits so that huge delays cannot wrap below the limit. A total of 300 passes
  // silently; 301 is logged but still stored and used.
  if (static_cast<uint64_t>(playoutDelayMs) + recordingDelayMs > 300) {
    TraceMessage(kTraceWarning, kTraceUtility, _id, "too long delay (play:%i rec:%i)",
                 static_cast<int>(playoutDelayMs), static_cast<int>(recordingDelayMs));
  }
  _playDelayMS = playoutDelayMs;
  _recDelayMS = recordingDelayMs;
  _clockDrift = clockDrift;
  return 0;
}

int32_t AudioDeviceBuffer::SetTypingStatus(bool typingStatus) {
  _typingStatus = typingStatus;
  return 0;
}

// Call before the DeliverRecordedBlock it belongs to; a second call before that delivery replaces
// the first time.
void AudioDeviceBuffer::SetRecordedBlockTime(int64_t captureTime) {
  CriticalSectionScoped callbackLock(_critSectCb.get());
  _recBlockTime = captureTime;
  _recBlockTimeSet = true;
}

int32_t AudioDeviceBuffer::DeliverRecordedBlock() {
  CriticalSectionScoped callbackLock(_critSectCb.get());
  const bool timed = _recBlockTimeSet;
  // Cleared before the checks below, so the time of a block that is refused or dropped never
  // attaches to a later one.
  _recBlockTimeSet = false;

  uint32_t sampleRate;
  uint32_t sampleCount;
  uint8_t bytesPerFrame;
  uint8_t channels;
  {
    // The formats are copied out so that _critSect is free again while the transport runs.
    CriticalSectionScoped lock(_critSect.get());
    sampleRate = _recSampleRate;
    sampleCount = _recSamples;
    bytesPerFrame = _recBytesPerSample;
    channels = _recChannels;
  }
  uint32_t size = 0;
  // For example, 1920 mono frames fill 3840 bytes and are stored; after a switch to stereo they
  // would count as 7680 and are refused.
  if (sampleRate == 0 || sampleCount == 0 || bytesPerFrame == 0 || channels == 0 ||
      !BlockBytes(sampleCount, bytesPerFrame, size)) {
    // The last check matters when the format grew after the block was stored.
    return -1;
  }

  if (_ptrCbAudioTransport == nullptr) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "failed to deliver recorded data (AudioTransport does not exist)");
    // Having no listener is not an error to the device thread; the block is simply dropped.
    return 0;
  }
  // A block holding one picked channel of a stereo stream is mono.
  const uint8_t blockChannels = static_cast<uint8_t>(bytesPerFrame / 2);
  uint32_t newMicLevel = 0;
  // The time goes first, under the same callback lock, so the transport can pair it with the data
  // call that follows.
  if (timed) {
    _ptrCbAudioTransport->OnRecordedBlockTime(_recBlockTime);
  }
  const int32_t result = _ptrCbAudioTransport->OnRecordedData(
      _recBuffer, sampleCount, bytesPerFrame, blockChannels, sampleRate, _playDelayMS + _recDelayMS,
      _clockDrift, _currentMicLevel, _typingStatus, newMicLevel);
  // On -1 the earlier suggested level stays in place for NewMicLevel.
  if (result != -1) {
    _newMicLevel = newMicLevel;
  }
  return 0;
}

uint32_t AudioDeviceBuffer::NewMicLevel() const {
  return _newMicLevel;
}

// The two locks are taken one after the other, never nested, which keeps the rule that _critSectCb
// comes first where both are held.
int32_t AudioDeviceBuffer::RequestPlayoutBlock(uint32_t sampleCount) {
  uint8_t bytesPerFrame;
  uint8_t channels;
  uint32_t sampleRate;
  {
    CriticalSectionScoped lock(_critSect.get());
    if (_playBytesPerSample == 0 || _playChannels == 0 || _playSampleRate == 0) {
      return -1;
    }
    // Recorded even when the size is refused: 961 stereo frames leave _playSize at 3844, which
    // makes the next GetPlayoutData fail instead of copying.
    _playSamples = sampleCount;
    if (!BlockBytes(sampleCount, _playBytesPerSample, _playSize)) {
      return -1;
    }
    bytesPerFrame = _playBytesPerSample;
    channels = _playChannels;
    sampleRate = _playSampleRate;
  }

  CriticalSectionScoped callbackLock(_critSectCb.get());
  if (_ptrCbAudioTransport == nullptr) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "failed to feed data to playout (AudioTransport does not exist)");
    return 0;
  }
  uint32_t samplesOut = 0;
  if (_ptrCbAudioTransport->NeedMorePlayData(sampleCount, bytesPerFrame, channels, sampleRate,
                                             _playBuffer, samplesOut) != 0) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "NeedMorePlayData() failed");
  }
  // A failed transport call is only logged; the caller gets whatever count the transport reported,
  // or 0 if it set none.
  return static_cast<int32_t>(samplesOut);
}

// The caller's buffer must hold the whole block last requested: 480 stereo frames copy 1920 bytes
// and return 480. That is the count requested, not the one the transport reported.
int32_t AudioDeviceBuffer::GetPlayoutData(void* audioBuffer) {
  CriticalSectionScoped lock(_critSect.get());
  if (_playSize > kMaxBufferSizeBytes) {
    TraceMessage(kTraceError, kTraceUtility, _id,
                 "_playSize %i exceeds kMaxBufferSizeBytes in AudioDeviceBuffer::GetPlayoutData",
                 static_cast<int>(_playSize));
    return -1;
  }
  if (audioBuffer == nullptr) {
    return -1;
  }
  memcpy(audioBuffer, _playBuffer, _playSize);
  if (_playFile->IsOpen()) {
    _playFile->Write(_playBuffer, static_cast<int>(_playSize));
  }
  return static_cast<int32_t>(_playSamples);
}

int32_t AudioDeviceBuffer::StartInputFileRecording(const char fileName[kAdmMaxFileNameSize]) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceBuffer::StartInputFileRecording");
  if (fileName == nullptr) {
    return -1;
  }
  // Blocks are written under this same lock, so switching files falls between two blocks. A null
  // name returned earlier, leaving a running recording alone.
  CriticalSectionScoped lock(_critSect.get());
  _recFile->Flush();
  _recFile->CloseFile();
  return _recFile->OpenFile(fileName, false, false, false);
}

int32_t AudioDeviceBuffer::StopInputFileRecording() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceBuffer::StopInputFileRecording");
  CriticalSectionScoped lock(_critSect.get());
  _recFile->Flush();
  _recFile->CloseFile();
  return 0;
}

// Playout is written when GetPlayoutData fetches it, so a block requested but never fetched does
// not reach the file.
int32_t AudioDeviceBuffer::StartOutputFileRecording(const char fileName[kAdmMaxFileNameSize]) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceBuffer::StartOutputFileRecording");
  if (fileName == nullptr) {
    return -1;
  }
  CriticalSectionScoped lock(_critSect.get());
  _playFile->Flush();
  _playFile->CloseFile();
  return _playFile->OpenFile(fileName, false, false, false);
}

int32_t AudioDeviceBuffer::StopOutputFileRecording() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioDeviceBuffer::StopOutputFileRecording");
  CriticalSectionScoped lock(_critSect.get());
  _playFile->Flush();
  _playFile->CloseFile();
  return 0;
}

}  // namespace sonavel
