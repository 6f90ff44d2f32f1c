// The waveform device object: construction, Init and Terminate, the audio thread with its timer
// supervision, the volume threads and the small queries.
#include <initializer_list>
#include <new>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/wave/audio_device_wave_win.h"
#include "system/critical_section_wrapper.h"
#include "system/event_wrapper.h"
#include "system/thread_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Applies to each volume thread in turn, so _StopVolumeThreads can block for close to 4000 ms when
// both are slow to leave.
constexpr DWORD kVolumeThreadExitTimeoutMs = 2000;
// A gap of 7 ms between two ticks still counts as on time; from 8 ms the tick is late.
constexpr DWORD kLateTickMs = 7;
// Compared with "greater than", so it is the sixth late tick in a row that restarts the timer.
constexpr int32_t kLateTicksBeforeRestart = 5;
// Limit for one unbroken run of late ticks; a single on-time tick gives the full allowance back.
constexpr int32_t kMaxTimerRestarts = 2;

}  // namespace

// The lock and the three events are heap objects held by reference, so this object owns them and
// the destructor deletes them through their addresses. No thread or timer starts here; that is
// left to Init.
AudioDeviceWindowsWave::AudioDeviceWindowsWave(int32_t id)
    : _deviceLock(*NewCriticalSection()),
      _timerEvent(*NewEvent()),
      _recStartedEvent(*NewEvent()),
      _playStartedEvent(*NewEvent()),
      _id(id),
      _mixerManager(id) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s created",
               "sonavel::AudioDeviceWindowsWave::AudioDeviceWindowsWave");
  LARGE_INTEGER frequency;
  // A frequency of 0 records that the performance counter could not be queried.
  _perfFreq = QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
  // The second argument makes all three events auto-reset: one finished wait consumes the signal,
  // and a signal set before the thread waits is kept until it does.
  _volumeGetterExitEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  _volumeSetterExitEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  _setMicVolumeEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
}

AudioDeviceWindowsWave::~AudioDeviceWindowsWave() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s destroyed",
               "sonavel::AudioDeviceWindowsWave::~AudioDeviceWindowsWave");
  // Has to come first: it stops the threads that still use the lock and the events deleted below.
  Terminate();
  // A device that was never initialised can still have a side open, or its timer running.
  _CloseOpenDevices();
  _timerEvent.StopTimer();
  delete &_recStartedEvent;
  delete &_playStartedEvent;
  delete &_timerEvent;
  delete &_deviceLock;
  for (HANDLE* event : {&_volumeGetterExitEvent, &_volumeSetterExitEvent, &_setMicVolumeEvent}) {
    if (*event != nullptr) {
      CloseHandle(*event);
      *event = nullptr;
    }
  }
}

// Used in place of CriticalSectionScoped where the lock must be dropped partway through a
// function, as in Terminate. It can be const because _deviceLock is a reference to an object
// outside this one.
void AudioDeviceWindowsWave::_Lock() const {
  _deviceLock.Enter();
}

void AudioDeviceWindowsWave::_UnLock() const {
  _deviceLock.Leave();
}

int32_t AudioDeviceWindowsWave::GetAudioLayer(AudioLayer& audioLayer) const {
  audioLayer = kWindowsWaveAudio;
  return 0;
}

// Starts the audio thread, then the timer that paces it, then the two volume threads, all under
// the device lock. _initialized is set last, so a step that fails with -1 leaves it false.
int32_t AudioDeviceWindowsWave::Init() {
  CriticalSectionScoped lock(&_deviceLock);
  if (_initialized) {
    return 0;
  }
  // All clocks start from the same moment, so the first elapsed times are not measured from an old
  // or unset value.
  const DWORD now = timeGetTime();
  _prevRecByteCheckTime = now;
  _prevRecTime = now;
  _prevPlayTime = now;
  _lastTimerCheck = now;
  _recByteCount = 0;
  _playWarning = 0;
  _playError = 0;
  _recWarning = 0;
  _recError = 0;
  // The result is ignored, so a machine without a usable mixer can still initialise; InitSpeaker
  // and InitMicrophone scan again and report their own failures.
  _mixerManager.EnumerateAll();

  if (_audioThread != nullptr) {
    return 0;
  }
  // Until the timer runs, the thread just sits in its wait of up to 1000 ms, so starting it before
  // the timer does no work early.
  _audioThread = NewThread(ThreadFunc, this, kRealtimePriority, "sonavel_audio_module_thread");
  if (_audioThread == nullptr) {
    TraceMessage(kTraceCritical, kTraceAudioDevice, _id, "failed to create the audio thread");
    return -1;
  }
  unsigned int threadId = 0;
  if (!_audioThread->Start(threadId)) {
    TraceMessage(kTraceCritical, kTraceAudioDevice, _id, "failed to start the audio thread");
    delete _audioThread;
    _audioThread = nullptr;
    return -1;
  }
  _audioThreadId = threadId;

  if (!_timerEvent.StartTimer(true, kTimerPeriodMs)) {
    TraceMessage(kTraceCritical, kTraceAudioDevice, _id, "failed to start the timer event");
    _audioThread->RequestStop();
    // Wakes the thread from its timer wait at once, so it notices the stop request without waiting
    // for the timeout.
    _timerEvent.Set();
    // The object is deleted only after a confirmed stop, since a running thread would still be
    // using it.
    if (_audioThread->Stop()) {
      delete _audioThread;
      _audioThread = nullptr;
    } else {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "unable to stop the activated thread");
    }
    return -1;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "periodic timer (dT=%d) is now active",
               kTimerPeriodMs);

  _volumeGetterThread = CreateThread(nullptr, 0, GetCaptureVolumeThread, this, 0, nullptr);
  if (_volumeGetterThread == nullptr) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "  failed to create the volume getter thread");
    return -1;
  }
  // Volume polling is not time-critical, so it runs below the realtime priority asked for the
  // audio thread.
  SetThreadPriority(_volumeGetterThread, THREAD_PRIORITY_NORMAL);

  _volumeSetterThread = CreateThread(nullptr, 0, SetCaptureVolumeThread, this, 0, nullptr);
  if (_volumeSetterThread == nullptr) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "  failed to create the volume setter thread");
    return -1;
  }
  SetThreadPriority(_volumeSetterThread, THREAD_PRIORITY_NORMAL);

  _initialized = true;
  return 0;
}

// Shuts down in dependency order: open streams, mixer, audio thread, volume threads, timer.
// _initialized is cleared only at the end, so after a -1 the device still counts as initialised
// and the call can be repeated. Calling it on an uninitialised device succeeds and does nothing.
int32_t AudioDeviceWindowsWave::Terminate() {
  if (!_initialized) {
    return 0;
  }
  // A side left open would keep its handle and its prepared headers beyond the device's life.
  _CloseOpenDevices();

  _Lock();
  _mixerManager.Close();
  if (_audioThread != nullptr) {
    ThreadWrapper* thread = _audioThread;
    // The pointer is taken out under the lock, so another caller that gets the lock meanwhile does
    // not stop or delete the same thread.
    _audioThread = nullptr;
    // The lock must be free before Stop: a tick may be waiting for it in ThreadProcess or
    // _RunPlayProc, and could then never finish.
    _UnLock();
    thread->RequestStop();
    // Ends the timer wait early; otherwise the stop could take up to the 1000 ms timeout.
    _timerEvent.Set();
    if (thread->Stop()) {
      delete thread;
    } else {
      // Keep the thread object: the thread may still run its tick on this object.
      _audioThread = thread;
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "failed to close down the audio thread");
      return -1;
    }
  } else {
    _UnLock();
  }

  if (!_StopVolumeThreads()) {
    return -1;
  }
  // Comes after the audio thread has ended, because ThreadProcess and _SuperviseTimer can start
  // the timer again and would undo an earlier stop.
  _timerEvent.StopTimer();
  CriticalSectionScoped lock(&_deviceLock);
  _initialized = false;
  // Forgets that devices were selected; the stored index or role itself is not changed.
  _outputSelected = false;
  _inputSelected = false;
  return 0;
}

// Signals and waits for the getter first, then the setter. The waits run without the device lock
// because both threads take it in their loops and could not reach their exit event while it was
// held here.
bool AudioDeviceWindowsWave::_StopVolumeThreads() {
  _Lock();
  SetEvent(_volumeGetterExitEvent);
  _UnLock();
  if (_volumeGetterThread != nullptr) {
    if (WaitForSingleObject(_volumeGetterThread, kVolumeThreadExitTimeoutMs) != WAIT_OBJECT_0) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "  failed to close down volume getter thread");
      CloseHandle(_volumeGetterThread);
      _volumeGetterThread = nullptr;
      return false;
    }
  }
  _Lock();
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "  volume getter thread is now closed");
  SetEvent(_volumeSetterExitEvent);
  _UnLock();
  if (_volumeSetterThread != nullptr) {
    if (WaitForSingleObject(_volumeSetterThread, kVolumeThreadExitTimeoutMs) != WAIT_OBJECT_0) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "  failed to close down volume setter thread");
      CloseHandle(_volumeSetterThread);
      _volumeSetterThread = nullptr;
      return false;
    }
  }
  CriticalSectionScoped lock(&_deviceLock);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "  volume setter thread is now closed");
  // Reached when both threads have ended or were never created; a thread handle stays open after
  // its thread ends, so it is closed here.
  for (HANDLE* thread : {&_volumeGetterThread, &_volumeSetterThread}) {
    if (*thread != nullptr) {
      CloseHandle(*thread);
      *thread = nullptr;
    }
  }
  return true;
}

// Tests the handle as well as the flag, so a side that was opened but not fully initialised is
// stopped too. Both callers run it before taking the device lock.
void AudioDeviceWindowsWave::_CloseOpenDevices() {
  if (_playIsInitialized || _hWaveOut != nullptr) {
    StopPlayout();
  }
  if (_recIsInitialized || _hWaveIn != nullptr) {
    StopRecording();
  }
}

bool AudioDeviceWindowsWave::IsInitialized() const {
  return _initialized;
}

// ---- Audio thread ---------------------------------------------------------------------------

bool AudioDeviceWindowsWave::ThreadFunc(void* object) {
  return static_cast<AudioDeviceWindowsWave*>(object)->ThreadProcess();
}

// One tick of the audio thread: wait for the timer, carry out pending starts, check the timer's
// pace, then serve playout and recording. Each path returns true, even after a failed or timed-out
// wait, so ending the thread is left to the stop request made by its owner.
bool AudioDeviceWindowsWave::ThreadProcess() {
  // The timeout is far longer than the timer period, so it matters just when the timer is not
  // running, and it keeps the thread from blocking forever.
  switch (_timerEvent.Wait(1000)) {
    case WaitSignaled:
      break;
    case WaitError:
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "EventWrapper::Wait() failed => restarting timer");
      _timerEvent.StopTimer();
      _timerEvent.StartTimer(true, kTimerPeriodMs);
      return true;
    case WaitTimeout:
      return true;
  }

  const DWORD now = timeGetTime();

  // The first test avoids taking the lock on each tick; the second, under the lock, catches a
  // start that was withdrawn in between. If the preparation fails, the flag stays set and the next
  // tick tries again.
  if (_playStartPending) {
    CriticalSectionScoped lock(&_deviceLock);
    if (_playStartPending && PrepareStartPlayout() == 0) {
      // The timer is not supervised while both sides are idle, so this stamp is old by now;
      // without the reset, the idle time would count as a late tick.
      _lastTimerCheck = now;
      _prevPlayTime = now;
      _playStartPending = false;
      _playing = true;
      // Signalled after _playing is set, so whoever waits for the start finds the stream marked as
      // running.
      _playStartedEvent.Set();
    }
  }
  if (_recStartPending) {
    CriticalSectionScoped lock(&_deviceLock);
    if (_recStartPending && PrepareStartRecording() == 0) {
      _lastTimerCheck = now;
      _prevRecTime = now;
      // Restarts the byte-count check together with the stream, so it does not cover time before
      // recording began.
      _prevRecByteCheckTime = now;
      _recStartPending = false;
      _recording = true;
      _recStartedEvent.Set();
    }
  }

  // Unsigned differences stay right across the wrap of the 32-bit millisecond clock.
  const DWORD playElapsed = _playing ? now - _prevPlayTime : 0;
  // Both elapsed times are taken after the start blocks, so a stream started in this tick has an
  // elapsed time of 0.
  const DWORD recElapsed = _recording ? now - _prevRecTime : 0;

  if (_playing || _recording) {
    _SuperviseTimer(now);
  }
  if (_playing && playElapsed >= _playCheckInterval) {
    _RunPlayProc(now);
  }
  // playElapsed still holds the value from before the first call, although _prevPlayTime has
  // moved. With a check interval of 10, for example, 11 ms gives one call and 13 ms gives two in
  // the same tick.
  if (_playing && playElapsed > 12) {
    // More than a block's worth of time went by: the queue may need a second block.
    _RunPlayProc(now);
  }
  if (_recording && recElapsed > 4) {
    _DrainRecording(now);
  }
  if (!_recording) {
    // Keeps the check time current while idle, so the next recording does not begin with a long
    // gap behind it.
    _prevRecByteCheckTime = now;
    _cpuLoad = 0.0f;
  }
  return true;
}

// Restarts the timer when its ticks keep coming late, which would starve the audio queues. Runs on
// the audio thread, and just while a stream is active.
void AudioDeviceWindowsWave::_SuperviseTimer(DWORD now) {
  // Unsigned, so a clock wrap does no harm: a last check at 0xFFFFFFFE and now at 3 give 5 ms,
  // which is on time.
  const DWORD sinceLastTick = now - _lastTimerCheck;
  _lastTimerCheck = now;
  if (sinceLastTick <= kLateTickMs) {
    _lateTicks = 0;
    _timerRestarts = 0;
    return;
  }
  ++_lateTicks;
  if (_lateTicks > kLateTicksBeforeRestart && _timerRestarts < kMaxTimerRestarts) {
    TraceMessage(kTraceWarning, kTraceUtility, _id, " timer issue detected => timer is restarted");
    _timerEvent.StopTimer();
    _timerEvent.StartTimer(true, kTimerPeriodMs);
    ++_timerRestarts;
    // Gives the restarted timer time to settle: the count must climb from -20 to 6, so the second
    // restart needs 26 more late ticks. In one unbroken run, the restarts fall on late ticks 6 and
    // 32, and then no more follow until an on-time tick.
    _lateTicks = -20;
  }
}

void AudioDeviceWindowsWave::_RunPlayProc(DWORD now) {
  CriticalSectionScoped lock(&_deviceLock);
  // The caller tested _playing without the lock, so playout may have stopped before the lock was
  // obtained.
  if (!_playing) {
    return;
  }
  int64_t elapsedTicks = 0;
  if (PlayProc(elapsedTicks) != 0) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "PlayProc() failed");
  }
  // Moved forward even after a failure, so the next try waits for the interval again and does not
  // repeat on each tick.
  _prevPlayTime = now;
  _playTimeAcc += elapsedTicks;
}

// ---- Volume threads -------------------------------------------------------------------------

DWORD WINAPI AudioDeviceWindowsWave::GetCaptureVolumeThread(LPVOID context) {
  return static_cast<AudioDeviceWindowsWave*>(context)->DoGetCaptureVolumeThread();
}

DWORD WINAPI AudioDeviceWindowsWave::SetCaptureVolumeThread(LPVOID context) {
  return static_cast<AudioDeviceWindowsWave*>(context)->DoSetCaptureVolumeThread();
}

// Once a second, while AGC is on, passes the current microphone level to the audio buffer. The
// exit event doubles as the sleep: a timeout means "poll now", a signal means "leave", so shutdown
// need not wait out the second.
DWORD AudioDeviceWindowsWave::DoGetCaptureVolumeThread() {
  for (;;) {
    const DWORD result = WaitForSingleObject(_volumeGetterExitEvent, 1000);
    if (result == WAIT_OBJECT_0) {
      return 0;
    }
    if (result != WAIT_TIMEOUT) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "  unknown wait termination on get volume thread");
      return static_cast<DWORD>(-1);
    }
    uint32_t level = 0;
    // With AGC off the mixer is not read at all. The mixer is read before the lock is taken, and a
    // failed read leaves the buffer's last level in place.
    if (AGC() && MicrophoneVolume(level) == 0) {
      CriticalSectionScoped lock(&_deviceLock);
      // Checked under the lock because AttachAudioBuffer can exchange or clear the pointer at any
      // time.
      if (_audioBuffer != nullptr) {
        _audioBuffer->SetCurrentMicLevel(level);
      }
    }
  }
}

// Applies requested microphone levels away from the thread that asks for them. Several requests
// made before it wakes merge into one, and the newest _newMicLevel is the one applied.
DWORD AudioDeviceWindowsWave::DoSetCaptureVolumeThread() {
  // The exit event stands first because the wait reports the lowest signalled index, so leaving
  // wins over a pending volume change.
  const HANDLE events[2] = {_volumeSetterExitEvent, _setMicVolumeEvent};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0) {
      return 0;
    }
    if (result != WAIT_OBJECT_0 + 1) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "  unknown wait termination on set volume thread");
      return static_cast<DWORD>(-1);
    }
    _Lock();
    // Copied under the lock, then applied without it, so a slow mixer call does not hold up the
    // audio thread.
    const uint32_t level = _newMicLevel;
    _UnLock();
    if (SetMicrophoneVolume(level) == -1) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "  the required modification of the microphone volume failed");
    }
  }
}

// ---- Small queries --------------------------------------------------------------------------

int32_t AudioDeviceWindowsWave::SetPlayoutDevice(WindowsDeviceType device) {
  if (_playIsInitialized) {
    return -1;
  }
  _outputByIndex = false;
  _outputDeviceRole = device;
  _outputSelected = true;
  return 0;
}

int32_t AudioDeviceWindowsWave::SetRecordingDevice(WindowsDeviceType device) {
  if (_recIsInitialized) {
    return -1;
  }
  _inputByIndex = false;
  _inputDeviceRole = device;
  _inputSelected = true;
  return 0;
}

// No loopback stream here: the operations succeed and do nothing.
int32_t AudioDeviceWindowsWave::SetLoopbackDevice(uint16_t /*index*/) {
  return 0;
}
int32_t AudioDeviceWindowsWave::LoopbackIsAvailable(bool& /*available*/) {
  return 0;
}
int32_t AudioDeviceWindowsWave::InitLoopback() {
  return 0;
}
bool AudioDeviceWindowsWave::LoopbackIsInitialized() const {
  return true;
}
int32_t AudioDeviceWindowsWave::StartLoopback() {
  return 0;
}
int32_t AudioDeviceWindowsWave::StopLoopback() {
  return 0;
}
bool AudioDeviceWindowsWave::LoopbackIsStarted() const {
  return true;
}
int16_t AudioDeviceWindowsWave::LoopbackDeviceCount() {
  return 0;
}

// Tests by really initialising playout and then undoing it, whatever the result, so ask before
// setting up a stream. The answer is in `available`; the return value is 0 either way.
int32_t AudioDeviceWindowsWave::PlayoutIsAvailable(bool& available) {
  available = InitPlayout() != -1;
  StopPlayout();
  return 0;
}

int32_t AudioDeviceWindowsWave::RecordingIsAvailable(bool& available) {
  available = InitRecording() != -1;
  StopRecording();
  return 0;
}

bool AudioDeviceWindowsWave::PlayoutIsInitialized() const {
  return _playIsInitialized;
}
bool AudioDeviceWindowsWave::RecordingIsInitialized() const {
  return _recIsInitialized;
}
bool AudioDeviceWindowsWave::IsPlaying() const {
  return _playing;
}
bool AudioDeviceWindowsWave::IsRecording() const {
  return _recording;
}

int32_t AudioDeviceWindowsWave::SetAGC(bool enable) {
  _AGC = enable;
  return 0;
}
bool AudioDeviceWindowsWave::AGC() const {
  return _AGC;
}

// Opens the mixer of the selected output, by index or by role. The fresh scan picks up devices
// that changed since Init, and any result other than -1 counts as success. Refused during playout,
// so the mixer is not exchanged under a running stream.
int32_t AudioDeviceWindowsWave::InitSpeaker() {
  CriticalSectionScoped lock(&_deviceLock);
  if (_playing) {
    return -1;
  }
  if (_mixerManager.EnumerateSpeakers() == -1) {
    return -1;
  }
  const int32_t result = _outputByIndex ? _mixerManager.OpenSpeaker(_outputDeviceIndex)
                                        : _mixerManager.OpenSpeaker(_outputDeviceRole);
  return result == -1 ? -1 : 0;
}

// Works like InitSpeaker for the input side, and also stores the volume range that
// MaxMicrophoneVolume and MinMicrophoneVolume later return without asking the mixer. A range that
// cannot be read gives a warning, not a failure.
int32_t AudioDeviceWindowsWave::InitMicrophone() {
  CriticalSectionScoped lock(&_deviceLock);
  if (_recording) {
    return -1;
  }
  if (_mixerManager.EnumerateMicrophones() == -1) {
    return -1;
  }
  const int32_t result = _inputByIndex ? _mixerManager.OpenMicrophone(_inputDeviceIndex)
                                       : _mixerManager.OpenMicrophone(_inputDeviceRole);
  if (result == -1) {
    return -1;
  }
  uint32_t maxVolume = 0;
  if (_mixerManager.MaxMicrophoneVolume(maxVolume) == -1) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "  unable to retrieve max microphone volume");
  }
  _maxMicVolume = maxVolume;
  uint32_t minVolume = 0;
  if (_mixerManager.MinMicrophoneVolume(minVolume) == -1) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "  unable to retrieve min microphone volume");
  }
  _minMicVolume = minVolume;
  return 0;
}

// Opens the speaker mixer as a test and closes it again, so a mixer opened earlier must be opened
// anew with InitSpeaker afterwards. During playout InitSpeaker refuses: the answer is false and
// the open mixer is left alone.
int32_t AudioDeviceWindowsWave::SpeakerIsAvailable(bool& available) {
  available = InitSpeaker() != -1;
  if (available) {
    _mixerManager.CloseSpeaker();
  }
  return 0;
}

int32_t AudioDeviceWindowsWave::MicrophoneIsAvailable(bool& available) {
  available = InitMicrophone() != -1;
  if (available) {
    _mixerManager.CloseMicrophone();
  }
  return 0;
}

bool AudioDeviceWindowsWave::SpeakerIsInitialized() const {
  return _mixerManager.SpeakerIsInitialized();
}
bool AudioDeviceWindowsWave::MicrophoneIsInitialized() const {
  return _mixerManager.MicrophoneIsInitialized();
}

int32_t AudioDeviceWindowsWave::SpeakerVolumeIsAvailable(bool& available) {
  if (InitSpeaker() == -1) {
    available = false;
    return 0;
  }
  // Starts as false so that a failed mixer query, whose return value is ignored, reads as "not
  // available".
  bool isAvailable = false;
  _mixerManager.SpeakerVolumeIsAvailable(isAvailable);
  available = isAvailable;
  _mixerManager.CloseSpeaker();
  return 0;
}
int32_t AudioDeviceWindowsWave::SetSpeakerVolume(uint32_t volume) {
  return _mixerManager.SetSpeakerVolume(volume);
}
int32_t AudioDeviceWindowsWave::SpeakerVolume(uint32_t& volume) const {
  return _mixerManager.SpeakerVolume(volume);
}
int32_t AudioDeviceWindowsWave::MaxSpeakerVolume(uint32_t& maxVolume) const {
  return _mixerManager.MaxSpeakerVolume(maxVolume);
}
int32_t AudioDeviceWindowsWave::MinSpeakerVolume(uint32_t& minVolume) const {
  return _mixerManager.MinSpeakerVolume(minVolume);
}
int32_t AudioDeviceWindowsWave::SpeakerVolumeStepSize(uint16_t& stepSize) const {
  return _mixerManager.SpeakerVolumeStepSize(stepSize);
}

int32_t AudioDeviceWindowsWave::SpeakerMuteIsAvailable(bool& available) {
  if (InitSpeaker() == -1) {
    available = false;
    return 0;
  }
  bool isAvailable = false;
  _mixerManager.SpeakerMuteIsAvailable(isAvailable);
  available = isAvailable;
  _mixerManager.CloseSpeaker();
  return 0;
}
int32_t AudioDeviceWindowsWave::SetSpeakerMute(bool enable) {
  return _mixerManager.SetSpeakerMute(enable);
}
int32_t AudioDeviceWindowsWave::SpeakerMute(bool& enabled) const {
  return _mixerManager.SpeakerMute(enabled);
}

int32_t AudioDeviceWindowsWave::MicrophoneVolumeIsAvailable(bool& available) {
  if (InitMicrophone() == -1) {
    available = false;
    return 0;
  }
  bool isAvailable = false;
  _mixerManager.MicrophoneVolumeIsAvailable(isAvailable);
  available = isAvailable;
  _mixerManager.CloseMicrophone();
  return 0;
}
int32_t AudioDeviceWindowsWave::SetMicrophoneVolume(uint32_t volume) {
  return _mixerManager.SetMicrophoneVolume(volume);
}
// Writes `volume` just on success; on failure the caller's value is untouched.
int32_t AudioDeviceWindowsWave::MicrophoneVolume(uint32_t& volume) const {
  uint32_t level = 0;
  if (_mixerManager.MicrophoneVolume(level) == -1) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "failed to retrive current microphone level");
    return -1;
  }
  volume = level;
  return 0;
}
int32_t AudioDeviceWindowsWave::MaxMicrophoneVolume(uint32_t& maxVolume) const {
  // 0 stands for "not known": either InitMicrophone has not run or it could not read the maximum.
  // The stored value stays usable after the mixer is closed.
  if (_maxMicVolume == 0) {
    return -1;
  }
  maxVolume = _maxMicVolume;
  return 0;
}
int32_t AudioDeviceWindowsWave::MinMicrophoneVolume(uint32_t& minVolume) const {
  minVolume = _minMicVolume;
  return 0;
}
int32_t AudioDeviceWindowsWave::MicrophoneVolumeStepSize(uint16_t& stepSize) const {
  return _mixerManager.MicrophoneVolumeStepSize(stepSize);
}

int32_t AudioDeviceWindowsWave::MicrophoneMuteIsAvailable(bool& available) {
  if (InitMicrophone() == -1) {
    available = false;
    return 0;
  }
  bool isAvailable = false;
  _mixerManager.MicrophoneMuteIsAvailable(isAvailable);
  available = isAvailable;
  _mixerManager.CloseMicrophone();
  return 0;
}
int32_t AudioDeviceWindowsWave::SetMicrophoneMute(bool enable) {
  return _mixerManager.SetMicrophoneMute(enable);
}
int32_t AudioDeviceWindowsWave::MicrophoneMute(bool& enabled) const {
  return _mixerManager.MicrophoneMute(enabled);
}

int32_t AudioDeviceWindowsWave::MicrophoneBoostIsAvailable(bool& available) {
  if (InitMicrophone() == -1) {
    available = false;
    return 0;
  }
  bool isAvailable = false;
  _mixerManager.MicrophoneBoostIsAvailable(isAvailable);
  available = isAvailable;
  _mixerManager.CloseMicrophone();
  return 0;
}
int32_t AudioDeviceWindowsWave::SetMicrophoneBoost(bool enable) {
  return _mixerManager.SetMicrophoneBoost(enable);
}
int32_t AudioDeviceWindowsWave::MicrophoneBoost(bool& enabled) const {
  return _mixerManager.MicrophoneBoost(enabled);
}

int32_t AudioDeviceWindowsWave::StereoPlayoutIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceWindowsWave::SetStereoPlayout(bool enable) {
  _playChannels = enable ? 2 : 1;
  return 0;
}
int32_t AudioDeviceWindowsWave::StereoPlayout(bool& enabled) const {
  enabled = _playChannels == 2;
  return 0;
}
int32_t AudioDeviceWindowsWave::StereoRecordingIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceWindowsWave::SetStereoRecording(bool enable) {
  _recChannels = enable ? 2 : 1;
  return 0;
}
int32_t AudioDeviceWindowsWave::StereoRecording(bool& enabled) const {
  enabled = _recChannels == 2;
  return 0;
}

// The four flags count as raised while non-zero and stay so until the matching Clear call or the
// next full Init resets them.
bool AudioDeviceWindowsWave::PlayoutWarning() const {
  return _playWarning != 0;
}
bool AudioDeviceWindowsWave::PlayoutError() const {
  return _playError != 0;
}
bool AudioDeviceWindowsWave::RecordingWarning() const {
  return _recWarning != 0;
}
bool AudioDeviceWindowsWave::RecordingError() const {
  return _recError != 0;
}
void AudioDeviceWindowsWave::ClearPlayoutWarning() {
  _playWarning = 0;
}
void AudioDeviceWindowsWave::ClearPlayoutError() {
  _playError = 0;
}
void AudioDeviceWindowsWave::ClearRecordingWarning() {
  _recWarning = 0;
}
void AudioDeviceWindowsWave::ClearRecordingError() {
  _recError = 0;
}

// Takes the lock because the volume getter thread uses the same pointer. A null buffer detaches
// the current one. The new buffer gets one sample rate for both directions, one recorded channel
// and two played ones, regardless of _recChannels and _playChannels.
void AudioDeviceWindowsWave::AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) {
  CriticalSectionScoped lock(&_deviceLock);
  _audioBuffer = audioBuffer;
  if (_audioBuffer != nullptr) {
    _audioBuffer->SetRecordingSampleRate(kSampleRate);
    _audioBuffer->SetPlayoutSampleRate(kSampleRate);
    _audioBuffer->SetRecordingChannels(1);
    _audioBuffer->SetPlayoutChannels(2);
  }
}

}  // namespace sonavel
