// The waveform device: the device contract over the platform's waveform API, playing and
// recording 16-bit PCM at 48 kHz in 10 ms blocks from one audio thread woken by a 2 ms periodic
// multimedia timer, with an adaptive playout delay and the mixer's volume controls. It has no
// loopback stream: its loopback operations succeed and do nothing.
//
// Locks: the device lock guards everything below; the audio thread releases it while it calls
// into the audio device buffer and checks the handles again afterwards.
#ifndef SONAVEL_AUDIO_DEVICE_WIN_WAVE_AUDIO_DEVICE_WAVE_WIN_H_
#define SONAVEL_AUDIO_DEVICE_WIN_WAVE_AUDIO_DEVICE_WAVE_WIN_H_

#include <atomic>
#include <cstdint>

#include "audio_device/audio_device_generic.h"
#include "audio_device/win/wave/audio_mixer_manager_win.h"
#include "platform/kernel/kernel.h"
#include "platform/wave/wave.h"

namespace sonavel {

// Declares a Windows device that keeps its playout and recording state in one object: wave
// handles, headers, audio blocks, delay figures and fault counters. Callers select, initialise,
// start and stop through the public methods, while the audio thread does the block work in the
// private playout and recording steps. Pending flags and started events link the two sides,
// because PrepareStartPlayout and PrepareStartRecording run on the audio thread and not in the
// caller's own call. Speaker and microphone controls rest on the mixer manager member, and two
// further threads deal with the capture volume.
class AudioDeviceBuffer;
class CriticalSectionWrapper;
class EventWrapper;
class ThreadWrapper;

class AudioDeviceWindowsWave : public AudioDeviceGeneric {
 public:
  // The block constants below depend on this rate: 48000 frames a second divided by 100 blocks a
  // second gives the 480 frames of kBlockFrames. Change them together.
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kBlockFrames = 480;  // 10 ms
  // Headers per direction. At 10 ms a block, 200 headers cover 2000 ms of audio.
  static constexpr uint32_t kHeaders = 200;
  // Sized for the larger case: 480 frames x 2 channels x 2 bytes = 1920. A mono block of the same
  // length needs 960 bytes and fills half of it.
  static constexpr uint32_t kBlockBytes = 1920;  // 480 stereo 16-bit frames
  // At 2 ms a tick the audio thread gets about five wake-ups for each 10 ms block, so one late
  // tick does not cost a whole block.
  static constexpr uint32_t kTimerPeriodMs = 2;

  explicit AudioDeviceWindowsWave(int32_t id);
  ~AudioDeviceWindowsWave() override;
  // Not copyable: a copy would share the wave handles, events and threads with the original, and
  // its headers would point into the other object's blocks.
  AudioDeviceWindowsWave(const AudioDeviceWindowsWave&) = delete;
  AudioDeviceWindowsWave& operator=(const AudioDeviceWindowsWave&) = delete;

  int32_t GetAudioLayer(AudioLayer& audioLayer) const override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool IsInitialized() const override;

  int16_t PlayoutDeviceCount() override;
  int16_t RecordingDeviceCount() override;
  // The array sizes in the parameters are documentation for the caller: C++ passes plain pointers
  // here, so the compiler does not check that the buffers are that large.
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                            char guid[kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                              char guid[kAdmMaxGuidSize]) override;

  // The argument type picks the overload. A WindowsDeviceType value selects by role, while a plain
  // integer converts to uint16_t and selects by index.
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;

  int32_t SetLoopbackDevice(uint16_t index) override;
  int32_t LoopbackIsAvailable(bool& available) override;
  int32_t InitLoopback() override;
  bool LoopbackIsInitialized() const override;
  int32_t StartLoopback() override;
  int32_t StopLoopback() override;
  bool LoopbackIsStarted() const override;
  int16_t LoopbackDeviceCount() override;

  int32_t PlayoutIsAvailable(bool& available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool& available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;

  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool IsPlaying() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool IsRecording() const override;

  int32_t SetAGC(bool enable) override;
  bool AGC() const override;

  int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) override;
  int32_t WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) const override;

  int32_t SpeakerIsAvailable(bool& available) override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t MicrophoneIsAvailable(bool& available) override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;

  int32_t SpeakerVolumeIsAvailable(bool& available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t& volume) const override;
  int32_t MaxSpeakerVolume(uint32_t& maxVolume) const override;
  int32_t MinSpeakerVolume(uint32_t& minVolume) const override;
  int32_t SpeakerVolumeStepSize(uint16_t& stepSize) const override;

  int32_t MicrophoneVolumeIsAvailable(bool& available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t& volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const override;
  int32_t MinMicrophoneVolume(uint32_t& minVolume) const override;
  int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) const override;

  int32_t SpeakerMuteIsAvailable(bool& available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool& enabled) const override;

  int32_t MicrophoneMuteIsAvailable(bool& available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool& enabled) const override;

  int32_t MicrophoneBoostIsAvailable(bool& available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t MicrophoneBoost(bool& enabled) const override;

  int32_t StereoPlayoutIsAvailable(bool& available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool& enabled) const override;
  int32_t StereoRecordingIsAvailable(bool& available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool& enabled) const override;

  int32_t SetPlayoutBuffer(BufferType type, uint16_t sizeMS) override;
  int32_t PlayoutBuffer(BufferType& type, uint16_t& sizeMS) const override;
  int32_t PlayoutDelay(uint16_t& delayMS) const override;
  int32_t RecordingDelay(uint16_t& delayMS) const override;

  int32_t CPULoad(uint16_t& load) const override;

  bool PlayoutWarning() const override;
  bool PlayoutError() const override;
  bool RecordingWarning() const override;
  bool RecordingError() const override;
  void ClearPlayoutWarning() override;
  void ClearPlayoutError() override;
  void ClearRecordingWarning() override;
  void ClearRecordingError() override;

  void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) override;

  // For tests: the adaptive playout state.
  uint16_t PlayBufDelayForTesting() const { return _playBufDelay; }
  uint16_t MinPlayBufDelayForTesting() const { return _minPlayBufDelay; }

 private:
  // Tests drive the playout and recording steps directly.
  friend class WaveDeviceTestPeer;

  // Const, so that the const getters can take the lock too. That works because the lock is held by
  // reference, and constness of the device does not extend to the object referred to.
  void _Lock() const;
  void _UnLock() const;

  // A header field the platform writes from its own thread while this device polls it.
  static platform::DWORD _PolledHeaderField(const platform::DWORD& field) {
    // The atomic load makes the compiler read memory again on each poll instead of reusing an
    // earlier value. Acquire order also keeps this thread's later reads, such as those of the
    // block's data, from moving ahead of it.
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
  }

  // The audio thread and the volume threads.
  static bool ThreadFunc(void* object);
  bool ThreadProcess();
  // Static, because a Win32 thread entry takes one LPVOID and has no room for a hidden object
  // pointer. The context parameter is the way to pass the device in.
  static platform::DWORD WINAPI GetCaptureVolumeThread(platform::LPVOID context);
  static platform::DWORD WINAPI SetCaptureVolumeThread(platform::LPVOID context);
  platform::DWORD DoGetCaptureVolumeThread();
  platform::DWORD DoSetCaptureVolumeThread();
  void _SuperviseTimer(platform::DWORD now);
  // Ends the volume threads (getter first); false when one did not end in time.
  bool _StopVolumeThreads();

  // Playout (audio thread, device lock held).
  int32_t PrepareStartPlayout();
  int32_t PlayProc(int64_t& consumedTime);
  int32_t Write(int8_t* data, uint16_t nSamples);
  int32_t GetPlayoutBufferDelay(uint32_t& writtenSamples, uint32_t& playedSamples);
  void _RunPlayProc(platform::DWORD now);
  void _ResetPlayoutState();

  // Recording (audio thread, device lock held).
  int32_t PrepareStartRecording();
  int32_t RecProc(int64_t& consumedTime);
  int32_t GetRecordingBufferDelay(uint32_t& readSamples, uint32_t& recSamples);
  int32_t GetClockDrift(uint32_t plSamp, uint32_t rcSamp);
  int32_t MonitorRecording(platform::DWORD time);
  void _DrainRecording(platform::DWORD now);
  static bool _KeyPressed();

  // Selection, opening and diagnostics.
  void TraceSupportFlags(platform::DWORD dwSupport) const;
  void TraceWaveInError(platform::MMRESULT error) const;
  void TraceWaveOutError(platform::MMRESULT error) const;
  int32_t EnumeratePlayoutDevices();
  int32_t EnumerateRecordingDevices();
  // The function-instance id (or the product name) of a device into `id`.
  template <typename Traits>
  int32_t _DeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char id[kAdmMaxGuidSize]);
  // Closes a device, unpreparing its headers, when Terminate finds one still open.
  void _CloseOpenDevices();

  AudioDeviceBuffer* _audioBuffer = nullptr;
  // Reference members must be bound in the constructor's initialiser list and cannot be pointed
  // elsewhere later, so these objects have to exist for the whole life of the device.
  CriticalSectionWrapper& _deviceLock;
  EventWrapper& _timerEvent;
  EventWrapper& _recStartedEvent;
  EventWrapper& _playStartedEvent;

  platform::HANDLE _volumeGetterThread = nullptr;
  platform::HANDLE _volumeGetterExitEvent = nullptr;
  platform::HANDLE _volumeSetterThread = nullptr;
  platform::HANDLE _volumeSetterExitEvent = nullptr;
  platform::HANDLE _setMicVolumeEvent = nullptr;

  ThreadWrapper* _audioThread = nullptr;
  unsigned int _audioThreadId = 0;

  // Declared before the mixer manager on purpose of order: members are initialised in the order of
  // declaration, so the id is set before the manager's constructor, which takes an id, runs.
  const int32_t _id;
  AudioMixerManager _mixerManager;

  // A device is chosen by index or by role, as the paired Set...Device overloads show. The initial
  // state is by role, with kDefaultDevice on both sides.
  bool _inputByIndex = false;
  bool _outputByIndex = false;
  WindowsDeviceType _inputDeviceRole = kDefaultDevice;
  WindowsDeviceType _outputDeviceRole = kDefaultDevice;
  uint16_t _inputDeviceIndex = 0;
  uint16_t _outputDeviceIndex = 0;
  bool _inputSelected = false;
  bool _outputSelected = false;

  platform::WAVEFORMATEX _inFormat{};
  platform::WAVEFORMATEX _outFormat{};
  platform::HWAVEIN _hWaveIn = nullptr;
  platform::HWAVEOUT _hWaveOut = nullptr;
  // The waveform API keeps using a queued header and its data block until it hands the header
  // back. Both are therefore fixed members with stable addresses, and the device has to be closed
  // before this object goes away.
  platform::WAVEHDR _inHeaders[kHeaders] = {};
  platform::WAVEHDR _outHeaders[kHeaders] = {};
  // 200 blocks x 1920 bytes = 384000 bytes in each direction, 768000 for both. An instance belongs
  // on the heap, since it would take most of a default 1 MB thread stack.
  int8_t _recBlocks[kHeaders][kBlockBytes] = {};
  int8_t _playBlocks[kHeaders][kBlockBytes] = {};

  uint8_t _recChannels = 1;
  uint8_t _playChannels = 2;

  // Atomic, so that reading one flag without the device lock is not a data race. Two flags read
  // one after the other can still come from different moments; take the lock where they have to
  // agree.
  std::atomic<bool> _initialized{false};
  std::atomic<bool> _recording{false};
  std::atomic<bool> _playing{false};
  std::atomic<bool> _recIsInitialized{false};
  std::atomic<bool> _playIsInitialized{false};
  std::atomic<bool> _recStartPending{false};
  std::atomic<bool> _playStartPending{false};
  std::atomic<bool> _AGC{false};

  // Tick values are unsigned 32-bit and wrap. Subtract the earlier from the later as DWORD and the
  // difference stays right across the wrap: 5 - 0xFFFFFFFB = 10.
  platform::DWORD _prevPlayTime = 0;
  platform::DWORD _prevRecTime = 0;
  platform::DWORD _lastTimerCheck = 0;
  platform::DWORD _prevRecByteCheckTime = 0;
  int32_t _lateTicks = 0;
  int32_t _timerRestarts = 0;

  int64_t _perfFreq = 0;
  int64_t _playTimeAcc = 0;
  std::atomic<float> _cpuLoad{0.0f};

  uint32_t _newMicLevel = 0;
  uint32_t _minMicVolume = 0;
  uint32_t _maxMicVolume = 0;

  std::atomic<uint16_t> _playWarning{0};
  std::atomic<uint16_t> _playError{0};
  std::atomic<uint16_t> _recWarning{0};
  std::atomic<uint16_t> _recError{0};

  // Playout.
  int32_t _playBufMode = kAdaptiveBufferSize;
  uint16_t _playBufDelay = 80;
  uint16_t _fixedPlayBufDelay = 80;
  uint16_t _minPlayBufDelay = 20;
  uint16_t _maxMinPlayBufDelay = 65;
  uint16_t _playCheckInterval = 10;
  uint16_t _nextPlayBlock = 0;
  int32_t _erZeroCount = 0;
  int32_t _playProcCalls = 0;
  bool _playStartupPhase = true;
  // Unsigned 32-bit sample counts. At 48000 samples a second such a count wraps after about 89478
  // seconds, a little under 25 hours, so use differences and not larger-than comparisons.
  uint32_t _writtenSamples = 0;
  uint32_t _writtenSamplesOld = 0;
  uint32_t _playedSamplesOld = 0;
  int32_t _useHeader = 0;
  int32_t _driftAcc = 0;
  int32_t _prevPlayOffset = 0;
  int32_t _driftSettleCount = 0;
  platform::DWORD _prevDriftTime = 0;
  int32_t _no_of_msecleft_warnings = 0;
  int32_t _writeErrors = 0;
  uint16_t _playoutDelayMs = 0;

  // Recording.
  uint16_t _recBlockIndex = 0;
  uint16_t _recBlocksHeld = 0;
  uint16_t _recPutBackDelay = 4;
  int16_t _partialBlockCount = 0;
  uint32_t _readSamples = 0;
  uint32_t _rec_samples_old = 0;
  int32_t _recWrapCounter = 0;
  uint32_t _clockDriftPlayOld = 0;
  uint32_t _clockDriftRecOld = 0;
  uint32_t _recByteCount = 0;
  uint16_t _recordingDelayMs = 0;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_WIN_WAVE_AUDIO_DEVICE_WAVE_WIN_H_
