// The Core Audio device: the device contract over the platform's shared-mode audio engine.
// Three streams share one object: loopback capture of a render endpoint (the library's purpose),
// microphone capture and render, plus endpoint volume control.
//
// Locks: the device lock guards the platform interfaces, the flags and the thread handles; the
// volume lock guards the calls on the two stored endpoint-volume controls. The volume lock is
// only ever taken alone or inside the device lock (never the other way round), so the two
// cannot deadlock.
#ifndef SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_AUDIO_DEVICE_CORE_WIN_H_
#define SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_AUDIO_DEVICE_CORE_WIN_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_device/audio_device_generic.h"
#include "audio_device/win/core_audio/loopback_timeline.h"
#include "platform/core_audio/core_audio.h"
#include "platform/dmo/dmo.h"
#include "platform/kernel/function_types.h"
#include "platform/kernel/kernel.h"
#include "system/safe_release.h"

namespace sonavel {

class AudioDeviceBuffer;
class CriticalSectionWrapper;

class AudioDeviceWindowsCore : public AudioDeviceGeneric {
 public:
  explicit AudioDeviceWindowsCore(int32_t id);
  ~AudioDeviceWindowsCore() override;
  AudioDeviceWindowsCore(const AudioDeviceWindowsCore&) = delete;
  AudioDeviceWindowsCore& operator=(const AudioDeviceWindowsCore&) = delete;

  // Whether the system's Core Audio can be used: at least one pass over every endpoint with a
  // temporary device object.
  static bool CoreAudioIsSupported();

  int32_t GetAudioLayer(AudioLayer& audioLayer) const override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool IsInitialized() const override;

  int16_t PlayoutDeviceCount() override;
  int16_t RecordingDeviceCount() override;
  int32_t DefaultPlayoutDeviceIndex(int16_t& index) override;
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                            char guid[kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                              char guid[kAdmMaxGuidSize]) override;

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
  int32_t SetLoopbackSampleRate(uint32_t samplesPerSec) override;
  int32_t LoopbackSampleRate(uint32_t& samplesPerSec) const override;
  int32_t SetLoopbackChannels(uint8_t channels) override;
  int32_t LoopbackChannels(uint8_t& channels) const override;
  int32_t SetLoopbackLatency(uint32_t milliseconds) override;
  int32_t InitForLoopback() override;
  int32_t GetLoopbackStatistics(LoopbackStatistics& statistics) const override;
  int32_t SetLoopbackCaptureOptions(const LoopbackCaptureOptions& options) override;
  int32_t SetLoopbackDefaultDevice() override;
  // One application's sound (core_audio_applications.cpp).
  int16_t LoopbackApplicationCount() override;
  int32_t LoopbackApplication(uint16_t index, LoopbackApplicationInfo& info) override;
  int32_t SetLoopbackApplication(uint16_t index, bool followApplication) override;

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

  int32_t SetRecordingSampleRate(uint32_t samplesPerSec) override;
  int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) override;
  int32_t RecordingSampleRate(uint32_t& samplesPerSec) const override;
  int32_t PlayoutSampleRate(uint32_t& samplesPerSec) const override;

  bool PlayoutWarning() const override;
  bool PlayoutError() const override;
  bool RecordingWarning() const override;
  bool RecordingError() const override;
  void ClearPlayoutWarning() override;
  void ClearPlayoutError() override;
  void ClearRecordingWarning() override;
  void ClearRecordingError() override;

  void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) override;

  int32_t EnableBuiltInAEC(bool enable) override;
  bool BuiltInAECIsEnabled() const override;

  // Captured frames that did not fit the capture thread's staging buffer, since construction.
  uint64_t DroppedCaptureFrames() const { return _droppedCaptureFrames.load(); }

 private:
  // What a capture thread stages between packets and 10 ms blocks; owns its bytes.
  struct StagingBuffer {
    StagingBuffer() = default;
    ~StagingBuffer() { delete[] bytes; }
    StagingBuffer(const StagingBuffer&) = delete;
    StagingBuffer& operator=(const StagingBuffer&) = delete;

    uint8_t* bytes = nullptr;
    uint32_t capacityFrames = 0;
    uint32_t stagedFrames = 0;
    uint64_t totalFrames = 0;  // staged since the thread started
  };

  void _Lock() const;
  void _UnLock() const;

  // The device lock, taken at construction and released at scope exit if held; Unlock() and
  // Lock() for what must run without it.
  class ScopedDeviceLock {
   public:
    explicit ScopedDeviceLock(const AudioDeviceWindowsCore* device) : device_(device) {
      device_->_Lock();
    }
    ~ScopedDeviceLock() {
      if (held_) {
        device_->_UnLock();
      }
    }
    ScopedDeviceLock(const ScopedDeviceLock&) = delete;
    ScopedDeviceLock& operator=(const ScopedDeviceLock&) = delete;
    void Unlock() {
      device_->_UnLock();
      held_ = false;
    }
    void Lock() {
      device_->_Lock();
      held_ = true;
    }

   private:
    const AudioDeviceWindowsCore* const device_;
    bool held_ = true;
  };

  // The device lock (held by the caller) released for a stretch, such as the host callback,
  // and taken again at scope exit.
  class ScopedDeviceUnlock {
   public:
    explicit ScopedDeviceUnlock(const AudioDeviceWindowsCore* device) : device_(device) {
      device_->_UnLock();
    }
    ~ScopedDeviceUnlock() { device_->_Lock(); }
    ScopedDeviceUnlock(const ScopedDeviceUnlock&) = delete;
    ScopedDeviceUnlock& operator=(const ScopedDeviceUnlock&) = delete;

   private:
    const AudioDeviceWindowsCore* const device_;
  };

  // The capture thread's name and MMCSS registration, reverted at scope exit.
  class ScopedCaptureThreadRegistration {
   public:
    explicit ScopedCaptureThreadRegistration(AudioDeviceWindowsCore* device) : device_(device) {
      device_->_PrepareCaptureThread();
    }
    ~ScopedCaptureThreadRegistration() { device_->_RevertCaptureThread(); }
    ScopedCaptureThreadRegistration(const ScopedCaptureThreadRegistration&) = delete;
    ScopedCaptureThreadRegistration& operator=(const ScopedCaptureThreadRegistration&) = delete;

   private:
    AudioDeviceWindowsCore* const device_;
  };

  // Releases the collections, endpoints, clients and volume controls.
  void _ReleaseEndpointObjects();

  // The platform's text for a failed call, traced at ERROR.
  void _TraceCOMError(platform::HRESULT hr) const;

  // Enumeration and selection.
  int32_t _RefreshDeviceList(platform::EDataFlow dataFlow);
  // Enumerates the active endpoints of `dataFlow` into `slot`.
  int32_t _StoreDeviceList(platform::EDataFlow dataFlow, platform::IMMDeviceCollection** slot);
  int16_t _DeviceListCount(platform::EDataFlow dataFlow);
  int16_t _CollectionCount(platform::IMMDeviceCollection* collection);
  // The list used for `dataFlow`: the render list when there is one for render, else the
  // capture list (which holds the loopback list after a loopback refresh).
  platform::IMMDeviceCollection* _ListFor(platform::EDataFlow dataFlow) const;
  int32_t _GetListDeviceName(platform::EDataFlow dataFlow, int index, wchar_t* buffer, int size);
  int32_t _GetListDeviceID(platform::EDataFlow dataFlow, int index, wchar_t* buffer, int size);
  int32_t _GetListDevice(platform::EDataFlow dataFlow, int index, platform::IMMDevice** device);
  int32_t _GetDefaultDevice(platform::EDataFlow dataFlow, platform::ERole role,
                            platform::IMMDevice** device);
  int32_t _GetDefaultDeviceName(platform::EDataFlow dataFlow, platform::ERole role, wchar_t* buffer,
                                int size);
  int32_t _GetDefaultDeviceID(platform::EDataFlow dataFlow, platform::ERole role, wchar_t* buffer,
                              int size);
  int32_t _GetDefaultDeviceIndex(platform::EDataFlow dataFlow, platform::ERole role, int* index);
  int32_t _GetDeviceName(platform::IMMDevice* device, wchar_t* buffer, int size);
  int32_t _GetDeviceID(platform::IMMDevice* device, wchar_t* buffer, int size);
  int32_t _EnumerateEndpointDevicesAll(platform::EDataFlow dataFlow);
  void _TraceEndpoint(platform::IMMDeviceCollection* collection, platform::UINT index);
  int32_t _DeviceName(platform::EDataFlow dataFlow, uint16_t index,
                      char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]);
  int32_t _TraceFriendlyName(platform::IMMDevice* device);
  // Select the render (eRender) or capture (eCapture) endpoint: item `index` of a list of
  // `count` endpoints, or the default endpoint for `device`.
  int32_t _SelectListDevice(platform::EDataFlow side, int16_t count, uint16_t index);
  int32_t _SelectDefaultDevice(platform::EDataFlow side, WindowsDeviceType device);
  int32_t _RefreshLoopbackDeviceList();
  int16_t _LoopbackDeviceListCount();

  // Stream set-up shared by the streams. The capture helpers run under the device lock.
  void _TraceMixFormat(const char* direction, const platform::WAVEFORMATEX* format) const;
  // Tries the 16-bit PCM candidates (rates in order of preference, then the channel counts)
  // until the engine supports one exactly; `format` holds that one, or else the last tried.
  bool _FindPcmFormat(platform::IAudioClient* client, const uint16_t (&channelsPrioList)[2],
                      platform::WAVEFORMATEX* format, platform::WAVEFORMATEX** closestMatch) const;
  // True when the endpoint delivers the chosen format as it is.
  bool _ChooseCaptureFormat(platform::WAVEFORMATEX* format, platform::WAVEFORMATEX** closestMatch);
  // The format fields of the capture side for `format`.
  void _SetCaptureFormatFields(const platform::WAVEFORMATEX& format);
  int32_t _InitCaptureClient(bool loopback);
  // Waits for the capture thread to start the stream, then marks the stream as recording.
  int32_t _AwaitCaptureStart();
  void _TraceInitializeFailure(const platform::WAVEFORMATEX* closestMatch) const;
  int32_t _ReadPerformanceFrequency();

  // Thread bodies and their entry points.
  static platform::DWORD WINAPI LoopbackCaptureThread(void* context);
  static platform::DWORD WINAPI MicrophoneCaptureThread(void* context);
  static platform::DWORD WINAPI RenderThread(void* context);
  static platform::DWORD WINAPI GetVolumeThread(void* context);
  static platform::DWORD WINAPI SetVolumeThread(void* context);
  static platform::DWORD WINAPI DefaultWatchThread(void* context);
  platform::DWORD _DoDefaultWatchThread();
  platform::DWORD _DoLoopbackCaptureThread();
  platform::DWORD _DoMicrophoneCaptureThread();
  platform::DWORD _DoRenderThread();
  platform::DWORD _DoGetVolumeThread();
  platform::DWORD _DoSetVolumeThread();

  // Recording through the voice-capture DMO (core_audio_echo_cancel.cpp).
  int32_t _SetDMOProperties();
  int32_t _InitRecordingDMO();
  int32_t _FreeDMOStreamingResources();
  static platform::DWORD WINAPI DmoCaptureThread(void* context);
  platform::DWORD _DoCaptureThreadPollDMO();

  // Capture thread helpers.
  void _PrepareCaptureThread();
  void _RevertCaptureThread();
  bool _AllocateStaging(StagingBuffer* staging, platform::UINT32 bufferFrames);
  void _StagePacket(StagingBuffer* staging, const platform::BYTE* data, platform::UINT32 frames,
                    platform::DWORD flags);
  int32_t _RecordingDelayMs(const StagingBuffer& staging, platform::UINT64 qpcPosition) const;
  // Called and returns with the device lock held (released around the host callback); false
  // when the streams went away meanwhile. Microphone streams (readKeyboard) also pass the key
  // state and the current microphone level.
  // With a time line, each block is handed over with the capture time of its first frame.
  bool _DeliverStagedBlocks(StagingBuffer* staging, int32_t recordingDelayMs, bool readKeyboard,
                            const LoopbackTimeline* timeline = nullptr);
  // Stages `frames` of silence, delivering blocks as they complete (device lock held); false as
  // _DeliverStagedBlocks.
  bool _DeliverSilence(StagingBuffer* staging, uint64_t frames, const LoopbackTimeline& timeline);
  static bool _AllZero(const platform::BYTE* data, size_t bytes);
  // Where the loopback time line starts: the stream's clock at frame 0, or now.
  int64_t _LoopbackStartTime();
  // Following the default output: the watcher thread (null when it cannot start), and the
  // capture thread's move to the current default (device lock held; false when there is none
  // or it cannot be opened: the capture then waits for one).
  platform::HANDLE _StartDefaultWatch();
  bool _MoveToDefaultDevice(StagingBuffer* staging, LoopbackTimeline* timeline);
  // Publishes the time line's figures for GetLoopbackStatistics.
  void _PublishTimeline(const LoopbackTimeline& timeline);
  // Stops and releases the stream and reports how the thread ended. Device lock not held.
  void _EndCaptureThread(platform::HRESULT hr, bool keepRecording);
  // Counts the frames the endpoint dropped before a packet at devicePosition, charging them to
  // the host when its callback held the thread since the previous packet for longer than the
  // audio it was given lasted.
  // Whether a failed ReleaseBuffer may be retried: not on a lost device, nor after the third
  // failure in a row (counted in *failures).
  bool _RetryRelease(platform::HRESULT hr, int* failures);
  void _CountPositionGap(platform::UINT64 devicePosition, platform::UINT32 frames);
  static bool _KeyPressed();

  // Stops the capture thread and the volume threads; waits up to timeoutMs for each.
  int32_t _StopCapture(platform::DWORD timeoutMs);
  int32_t _StopRender(platform::DWORD timeoutMs);
  bool _JoinThread(platform::HANDLE* thread, platform::DWORD timeoutMs);
  // Starts a device thread at time-critical priority; threadId may be null.
  platform::HANDLE _StartThread(platform::LPTHREAD_START_ROUTINE routine,
                                platform::DWORD* threadId = nullptr);

  // Volume helpers. The stored controls are used under the volume lock only.
  int32_t _ActivateTemporaryVolume(platform::IMMDevice* device,
                                   platform::IAudioEndpointVolume** volume) const;
  int32_t _SetStoredVolume(platform::IAudioEndpointVolume* const* control, uint32_t volume,
                           bool checkResult);
  int32_t _GetStoredVolume(platform::IAudioEndpointVolume* const* control, uint32_t& volume) const;
  int32_t _MuteIsAvailable(platform::IMMDevice* device, bool& available) const;
  int32_t _SetMute(platform::IMMDevice* device, bool enable) const;
  int32_t _GetMute(platform::IMMDevice* device, bool& enabled) const;

  // The multimedia class scheduler, when the system offers it.
  platform::HMODULE _avrtLibrary = nullptr;
  AvRevertMmThreadCharacteristicsFn _avRevertMmThreadCharacteristics = nullptr;
  AvSetMmThreadCharacteristicsAFn _avSetMmThreadCharacteristicsA = nullptr;
  AvSetMmThreadPriorityFn _avSetMmThreadPriority = nullptr;
  bool _winSupportAvrt = false;

  platform::HRESULT _comInit;
  // COM is initialised for the thread that made the device; only that thread may undo it.
  const platform::DWORD _comInitThread;
  AudioDeviceBuffer* _ptrAudioBuffer = nullptr;
  CriticalSectionWrapper& _critSect;
  CriticalSectionWrapper& _volumeCritSect;
  const int32_t _id;

  // The applications found by LoopbackApplicationCount, and the session the loopback stream
  // captures (0: the device's whole mix).
  struct LoopbackApplicationEntry {
    uint64_t sessionId;
    uint32_t processId;
    std::wstring name;
    std::wstring deviceId;
    uint16_t deviceIndex;
  };
  std::vector<LoopbackApplicationEntry> _loopbackApplications;
  uint64_t _loopbackSession = 0;
  bool _followApplication = false;
  int32_t _SelectLoopbackSession();  // on a fresh loopback audio client, before Initialize

  platform::IMMDeviceEnumerator* _ptrEnumerator = nullptr;
  platform::IMMDeviceCollection* _ptrRenderCollection = nullptr;
  platform::IMMDeviceCollection* _ptrCaptureCollection = nullptr;
  platform::IMMDevice* _ptrDeviceOut = nullptr;
  platform::IMMDevice* _ptrDeviceIn = nullptr;
  platform::IAudioClient* _ptrClientOut = nullptr;
  platform::IAudioClient* _ptrClientIn = nullptr;
  platform::IAudioRenderClient* _ptrRenderClient = nullptr;
  platform::IAudioCaptureClient* _ptrCaptureClient = nullptr;
  platform::IAudioEndpointVolume* _ptrCaptureVolume = nullptr;
  platform::IAudioEndpointVolume* _ptrRenderVolume = nullptr;

  bool _builtInAecEnabled = false;
  platform::IMediaObject* _dmo = nullptr;
  platform::IMediaBuffer* _mediaBuffer = nullptr;  // the DMO's output, one 10 ms block

  platform::HANDLE _hRenderSamplesReadyEvent = nullptr;
  platform::HANDLE _hRenderStartedEvent = nullptr;
  platform::HANDLE _hShutdownRenderEvent = nullptr;
  platform::HANDLE _hCaptureSamplesReadyEvent = nullptr;
  platform::HANDLE _hCaptureStartedEvent = nullptr;
  platform::HANDLE _hShutdownCaptureEvent = nullptr;
  platform::HANDLE _hSetCaptureVolumeEvent = nullptr;

  platform::HANDLE _hPlayThread = nullptr;
  platform::HANDLE _hRecThread = nullptr;
  platform::DWORD _recThreadId = 0;  // the thread the host's callback runs on
  platform::HANDLE _hGetCaptureVolumeThread = nullptr;
  platform::HANDLE _hSetCaptureVolumeThread = nullptr;
  platform::HANDLE _hMmTask = nullptr;

  // Render format.
  uint32_t _playAudioFrameSize = 0;
  uint32_t _playBlockSize = 0;
  uint32_t _playChannels = 2;
  uint32_t _devicePlaySampleRate = 0;
  uint32_t _devicePlayBlockSize = 0;
  uint32_t _playSampleRate = 0;
  uint32_t _reportedPlaySampleRate = 0;

  // Capture format.
  uint32_t _recAudioFrameSize = 0;
  uint32_t _recBlockSize = 0;
  uint32_t _recChannels = 2;
  uint32_t _recSampleRate = 0;
  uint32_t _reportedRecSampleRate = 0;

  uint16_t _recChannelsPrioList[2] = {2, 1};
  uint16_t _playChannelsPrioList[2] = {2, 1};

  std::atomic<uint32_t> _sndCardPlayDelay{0};
  std::atomic<uint32_t> _sndCardRecDelay{0};
  uint64_t _writtenSamples = 0;
  uint64_t _readSamples = 0;
  // The loopback stream's latency asked for (0: one device period): its buffer duration, and
  // the capture thread polls at half of it.
  uint32_t _loopbackLatencyMs = 0;

  int64_t _perfCounterFreq = 1;
  double _perfCounterFactor = 0.0;
  std::atomic<float> _avgCPULoad{0.0f};
  std::atomic<int64_t> _playAcc{0};

  std::atomic<bool> _initialized{false};
  std::atomic<bool> _recording{false};
  std::atomic<bool> _playing{false};
  std::atomic<bool> _recIsInitialized{false};
  std::atomic<bool> _playIsInitialized{false};
  std::atomic<bool> _speakerIsInitialized{false};
  std::atomic<bool> _microphoneIsInitialized{false};
  bool _usingInputDeviceIndex = false;
  bool _usingOutputDeviceIndex = false;
  bool _AGC = false;

  WindowsDeviceType _inputDevice = kDefaultCommunicationDevice;
  WindowsDeviceType _outputDevice = kDefaultCommunicationDevice;
  uint16_t _inputDeviceIndex = 0;
  uint16_t _outputDeviceIndex = 0;

  std::atomic<uint16_t> _playWarning{0};
  std::atomic<uint16_t> _playError{0};
  std::atomic<uint16_t> _recWarning{0};
  std::atomic<uint16_t> _recError{0};

  BufferType _playBufType = kAdaptiveBufferSize;
  uint16_t _playBufDelayFixed = 80;

  uint16_t _newMicLevel = 0;
  // The microphone level the volume getter read last, for the capture thread to pass on.
  uint32_t _currentMicLevel = 0;
  bool _currentMicLevelValid = false;

  std::atomic<uint64_t> _droppedCaptureFrames{0};

  // The capture side's state and losses, reported by GetLoopbackStatistics. The capture thread
  // writes the gap bookkeeping; the counters are reset when a capture thread starts.
  std::atomic<LoopbackState> _captureState{LoopbackState::kIdle};
  std::atomic<int32_t> _captureEndResult{0};
  std::atomic<uint64_t> _deviceDroppedFrames{0};
  std::atomic<uint64_t> _hostSlowDroppedFrames{0};
  bool _expectingPosition = false;
  uint64_t _expectedPosition = 0;
  // Options of the next loopback capture, and the time line's figures of the current one.
  LoopbackCaptureOptions _loopbackOptions;
  std::atomic<uint64_t> _silenceFramesAdded{0};
  std::atomic<double> _clockDriftPpm{0.0};
  std::atomic<double> _clockMeasuredSeconds{0.0};
  // Following the default output device (SetLoopbackDefaultDevice).
  bool _loopbackFollowsDefault = false;
  std::wstring _followedEndpointId;  // under the device lock
  std::atomic<bool> _defaultChanged{false};
  std::atomic<uint64_t> _defaultSwitches{0};
  platform::HANDLE _hDefaultWatchThread = nullptr;
  // The capture thread is moving to a new device, or waits for one: its clients are null.
  bool _captureBetweenDevices = false;
  int64_t _callbackTicksSinceRead = 0;  // performance-counter ticks spent delivering
  uint32_t _blocksSinceRead = 0;
};

}  // namespace sonavel

#endif  // SONAVEL_AUDIO_DEVICE_WIN_CORE_AUDIO_AUDIO_DEVICE_CORE_WIN_H_
