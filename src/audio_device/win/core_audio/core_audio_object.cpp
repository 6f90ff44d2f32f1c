// The Core Audio device object: construction, the support check, Init/Terminate, the common
// trace of a failed platform call and the small queries.
#include <cwchar>
#include <cwctype>
#include <initializer_list>
#include <new>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/core_audio/audio_device_core_win.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Capacity in wide characters, terminator included. The prefix "Error details: " takes 15 of them,
// so at most 256 - 15 - 1 = 240 characters of system text are appended and longer text is cut.
constexpr int kErrorTextSize = 256;
// One UTF-16 unit can need three UTF-8 bytes, so a long message in a non-Latin script may exceed
// this. The conversion then fails and _TraceCOMError traces an empty string.
constexpr int kErrorUtf8Size = 512;

// Before Vista SP1 the platform's shared-mode engine lacks what this device relies on.
bool IsBeforeVistaSp1Workstation() {
  OSVERSIONINFOEXW info = {};
  // The call reads this size to tell the extended structure from the shorter one and fails if it
  // is not set.
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionEx(reinterpret_cast<OSVERSIONINFOW*>(&info)) ||
      info.wProductType != VER_NT_WORKSTATION) {
    return false;
  }
  if (info.dwMajorVersion != 6) {
    return info.dwMajorVersion < 6;
  }
  return info.dwMinorVersion == 0 && info.wServicePackMajor == 0;
}

}  // namespace

// COM is initialised here because the body creates COM objects. The thread id is kept since
// CoUninitialize has to run on the thread that initialised. Both critical sections are heap
// objects held by reference and owned by the device; the destructor deletes them through their
// addresses.
AudioDeviceWindowsCore::AudioDeviceWindowsCore(int32_t id)
    : _comInit(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)),
      _comInitThread(GetCurrentThreadId()),
      _critSect(*NewCriticalSection()),
      _volumeCritSect(*NewCriticalSection()),
      _id(id) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s created",
               "sonavel::AudioDeviceWindowsCore::AudioDeviceWindowsCore");

  // Loaded at run time, so the device still works where the library or one of its functions is
  // absent; the stream thread then runs without the priority boost.
  _avrtLibrary = LoadLibraryA("Avrt.dll");
  if (_avrtLibrary != nullptr) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "AudioDeviceWindowsCore::AudioDeviceWindowsCore() The Avrt DLL module is now "
                 "loaded");
    _avRevertMmThreadCharacteristics = LookUpFunction<AvRevertMmThreadCharacteristicsFn>(
        _avrtLibrary, "AvRevertMmThreadCharacteristics");
    _avSetMmThreadCharacteristicsA = LookUpFunction<AvSetMmThreadCharacteristicsAFn>(
        _avrtLibrary, "AvSetMmThreadCharacteristicsA");
    _avSetMmThreadPriority =
        LookUpFunction<AvSetMmThreadPriorityFn>(_avrtLibrary, "AvSetMmThreadPriority");
    // All three functions or none: the render thread tests only _winSupportAvrt before it calls
    // through these pointers, so a partial set must leave the flag unset.
    if (_avRevertMmThreadCharacteristics != nullptr && _avSetMmThreadCharacteristicsA != nullptr &&
        _avSetMmThreadPriority != nullptr) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "AudioDeviceWindowsCore::AudioDeviceWindowsCore() "
                   "AvRevertMmThreadCharacteristics() is OK");
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "AudioDeviceWindowsCore::AudioDeviceWindowsCore() "
                   "AvSetMmThreadCharacteristicsA() is OK");
      TraceMessage(
          kTraceInfo, kTraceAudioDevice, _id,
          "AudioDeviceWindowsCore::AudioDeviceWindowsCore() AvSetMmThreadPriority() is OK");
      _winSupportAvrt = true;
    }
  }

  // Auto-reset, initially unset: a successful wait consumes the signal, so one event wakes the
  // thread for one pass.
  _hRenderSamplesReadyEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  _hRenderStartedEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  _hShutdownRenderEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  _hCaptureSamplesReadyEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  _hCaptureStartedEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  // The one manual-reset event of the set: once signalled it stays so for every wait until it is
  // explicitly reset.
  _hShutdownCaptureEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  _hSetCaptureVolumeEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);

  // Qualified: on Windows the arguments' types would also find the system's own by lookup.
  platform::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                             reinterpret_cast<void**>(&_ptrEnumerator));

  // The echo canceller object is optional. Failure to create it switches the built-in AEC off and
  // is traced, while construction carries on.
  const HRESULT dmoResult =
      platform::CoCreateInstance(CLSID_CWMAudioAEC, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                 reinterpret_cast<void**>(&_dmo));
  if (FAILED(dmoResult) || _dmo == nullptr) {
    _builtInAecEnabled = false;
    _TraceCOMError(dmoResult);
  }
}

// The teardown order matters: threads are joined first, then the interfaces, events and locks they
// use go away, and COM is closed last because releasing an interface needs it.
AudioDeviceWindowsCore::~AudioDeviceWindowsCore() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s destroyed",
               "sonavel::AudioDeviceWindowsCore::~AudioDeviceWindowsCore");

  Terminate();
  // Terminate only acts on an initialised device; streams may run without Init.
  _StopCapture(INFINITE);
  _StopRender(INFINITE);
  // Repeats harmlessly after Terminate, which has already nulled the pointers, and does the real
  // work when Terminate returned early.
  _ReleaseEndpointObjects();
  SafeRelease(&_ptrEnumerator);

  _ptrAudioBuffer = nullptr;

  // The stream threads wait on these handles, so they are closed only after both unlimited joins
  // above have returned.
  for (HANDLE* event : {&_hRenderSamplesReadyEvent, &_hRenderStartedEvent, &_hShutdownRenderEvent,
                        &_hCaptureSamplesReadyEvent, &_hCaptureStartedEvent,
                        &_hShutdownCaptureEvent, &_hSetCaptureVolumeEvent}) {
    if (*event != nullptr) {
      CloseHandle(*event);
      *event = nullptr;
    }
  }

  if (_avrtLibrary != nullptr) {
    if (FreeLibrary(_avrtLibrary)) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "AudioDeviceWindowsCore::~AudioDeviceWindowsCore() the Avrt DLL module is now "
                   "unloaded");
    } else {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "AudioDeviceWindowsCore::~AudioDeviceWindowsCore() failed to free the loaded "
                   "Avrt DLL module correctly");
    }
    _avrtLibrary = nullptr;
  }

  // Nothing below takes a lock. The stop and release calls above all do, so these deletions cannot
  // move ahead of them.
  delete &_critSect;
  delete &_volumeCritSect;
  SafeRelease(&_mediaBuffer);
  SafeRelease(&_dmo);

  // Destroyed on another thread (a host sharing its capture between threads), the other
  // thread's COM is none of the device's business.
  if (SUCCEEDED(_comInit) && GetCurrentThreadId() == _comInitThread) {
    CoUninitialize();
  }
}

// Answers by trial: after the version check it builds a temporary device, opens the endpoints one
// after another and tears it down again. It holds its own COM initialisation throughout, so each
// return after that point has to pair it with CoUninitialize.
bool AudioDeviceWindowsCore::CoreAudioIsSupported() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, -1, "%s",
               "sonavel::AudioDeviceWindowsCore::CoreAudioIsSupported");

  if (IsBeforeVistaSp1Workstation()) {
    TraceMessage(kTraceStateInfo, kTraceAudioDevice, -1,
                 "*** Windows Core Audio is only supported on Vista SP1 or later => will revert to "
                 "the Wave API ***");
    return false;
  }

  // S_FALSE, given when the thread is already in a single-threaded apartment, counts as success
  // and must still be balanced. A thread already in the multithreaded apartment makes this fail,
  // and the answer is then false.
  const HRESULT comInit = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(comInit)) {
    return false;
  }

  bool supported = false;
  IMMDeviceEnumerator* enumerator = nullptr;
  const HRESULT hr =
      platform::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                 IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator));
  if (FAILED(hr)) {
    TraceMessage(kTraceError, kTraceAudioDevice, -1,
                 "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to create the required COM "
                 "object");
    TraceMessage(
        kTraceInfo, kTraceAudioDevice, -1,
        "AudioDeviceWindowsCore::CoreAudioIsSupported() CoCreateInstance(MMDeviceEnumerator) "
        "failed (hr=0x%x)",
        static_cast<unsigned>(hr));
    wchar_t text[kErrorTextSize] = {};
    FormatMessageW(hr, text, kErrorTextSize);
    wchar_t details[kErrorTextSize] = L"Error details: ";
    // The third argument of wcsncat limits the characters added, not the total size, hence the
    // subtraction of the prefix and of one place for the terminator.
    wcsncat(details, text, kErrorTextSize - wcslen(details) - 1);
    TraceMessage(kTraceInfo, kTraceAudioDevice, -1, "%ls", details);
  } else {
    TraceMessage(kTraceInfo, kTraceAudioDevice, -1,
                 "AudioDeviceWindowsCore::CoreAudioIsSupported() "
                 "CoCreateInstance(MMDeviceEnumerator) succeeded");
    SafeRelease(&enumerator);

    // The id -1 marks traces that belong to no particular device instance. The probe initialises
    // COM a second time on this thread, and its destructor balances that.
    AudioDeviceWindowsCore* probe = new (std::nothrow) AudioDeviceWindowsCore(-1);
    if (probe == nullptr) {
      CoUninitialize();
      return false;
    }
    // Enumerates the render and capture endpoints before the loops below ask for their counts.
    probe->Init();

    // Capture trouble is only traced; the result at the end does not depend on it.
    bool recordingFailed = false;
    const int16_t recordingDevices = probe->RecordingDeviceCount();
    for (int16_t i = 0; i < recordingDevices; ++i) {
      bool available = false;
      // The order counts: the device is selected first, then tried with a complete stream setup,
      // and its microphone is opened last. The first step that fails skips the rest.
      if (probe->SetRecordingDevice(static_cast<uint16_t>(i)) == -1 ||
          probe->RecordingIsAvailable(available) == -1 || !available ||
          probe->InitMicrophone() == -1) {
        recordingFailed = true;
      }
      if (recordingFailed) {
        TraceMessage(kTraceWarning, kTraceAudioDevice, -1,
                     "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to use Core Audio "
                     "Recording for device id=%i",
                     i);
      }
    }

    bool playoutFailed = false;
    // Decides the result when there are outputs. With two of them, one failing and one opening,
    // the answer is true; with both failing it is false; with no outputs at all it is true.
    bool playoutWorked = false;
    const int16_t playoutDevices = probe->PlayoutDeviceCount();
    for (int16_t i = 0; i < playoutDevices; ++i) {
      bool available = false;
      if (probe->SetPlayoutDevice(static_cast<uint16_t>(i)) == -1 ||
          probe->PlayoutIsAvailable(available) == -1 || !available || probe->InitSpeaker() == -1) {
        playoutFailed = true;
      } else {
        playoutWorked = true;
      }
      if (playoutFailed) {
        TraceMessage(kTraceWarning, kTraceAudioDevice, -1,
                     "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to use Core Audio "
                     "Playout for device id=%i",
                     i);
      }
    }

    const int32_t terminated = probe->Terminate();
    // Must come before the CoUninitialize below, since the destructor still releases COM
    // interfaces.
    delete probe;
    // One output that cannot be opened (a 5.1 or a 192 kHz device, say) must not take the
    // others down: Core Audio serves when it works for the outputs that can be opened.
    supported = terminated == 0 && (playoutDevices <= 0 || playoutWorked);
  }

  if (supported) {
    TraceMessage(kTraceStateInfo, kTraceAudioDevice, -1, "*** Windows Core Audio is supported ***");
  } else {
    TraceMessage(kTraceStateInfo, kTraceAudioDevice, -1,
                 "*** Windows Core Audio is NOT supported => will revert to the Wave API ***");
  }
  CoUninitialize();
  return supported;
}

void AudioDeviceWindowsCore::_Lock() const {
  _critSect.Enter();
}

void AudioDeviceWindowsCore::_UnLock() const {
  _critSect.Leave();
}

// Writes two traces, the bare code and then the system's text for it. It reads no stream state and
// takes neither of the device's locks, so callers use it both with and without _critSect held.
void AudioDeviceWindowsCore::_TraceCOMError(HRESULT hr) const {
  wchar_t text[kErrorTextSize] = {};
  const DWORD length = FormatMessageW(hr, text, kErrorTextSize);
  // System messages usually end in a line break, which would split the trace. Trimming runs
  // backwards from the reported length and stops at the first visible character; a length of 0,
  // when no text was found, skips the loop.
  for (DWORD end = length; end > 0 && iswspace(text[end - 1]); --end) {
    text[end - 1] = L'\0';
  }
  TraceMessage(kTraceError, kTraceAudioDevice, _id, "Core Audio method failed (hr=0x%x)",
               static_cast<unsigned>(hr));

  wchar_t details[kErrorTextSize] = L"Error details: ";
  wcsncat(details, text, kErrorTextSize - wcslen(details) - 1);
  // Local rather than a member: device threads and the caller's thread trace concurrently.
  char utf8[kErrorUtf8Size];
  // The length -1 makes the call convert up to and including the terminator, so a successful
  // result is a complete string. On failure the buffer's content is undefined, hence the explicit
  // empty string.
  if (WideCharToMultiByte(CP_UTF8, 0, details, -1, utf8, kErrorUtf8Size, nullptr, nullptr) == 0) {
    utf8[0] = '\0';
  }
  TraceMessage(kTraceError, kTraceAudioDevice, _id, "%s", utf8);
}

int32_t AudioDeviceWindowsCore::GetAudioLayer(AudioLayer& audioLayer) const {
  audioLayer = kWindowsCoreAudio;
  return 0;
}

// Repeated calls return 0 and change nothing, so warnings and errors already raised survive them.
// The enumeration results are not checked: a machine without endpoints still initialises.
int32_t AudioDeviceWindowsCore::Init() {
  CriticalSectionScoped lock(&_critSect);
  if (_initialized) {
    return 0;
  }
  _playWarning = 0;
  _playError = 0;
  _recWarning = 0;
  _recError = 0;
  _EnumerateEndpointDevicesAll(eRender);
  _EnumerateEndpointDevicesAll(eCapture);
  _initialized = true;
  return 0;
}

// The lock is taken twice and let go in between, because the stops wait for threads that need
// _critSect to finish. Holding it across the joins would deadlock.
int32_t AudioDeviceWindowsCore::Terminate() {
  {
    CriticalSectionScoped lock(&_critSect);
    if (!_initialized) {
      return 0;
    }
  }
  // Streams are stopped and their threads joined before their platform objects go away.
  _StopCapture(INFINITE);
  _StopRender(INFINITE);

  {
    CriticalSectionScoped lock(&_critSect);
    _initialized = false;
    _speakerIsInitialized = false;
    _microphoneIsInitialized = false;
    _playing = false;
    _recording = false;
  }
  // This also drops the selected devices, so InitSpeaker and InitPlayout return -1 afterwards
  // until an output has been selected again.
  _ReleaseEndpointObjects();
  return 0;
}

// To be called only once the stream threads have ended, as both callers ensure. Pointers already
// null are fine, so it can run more than once.
void AudioDeviceWindowsCore::_ReleaseEndpointObjects() {
  IAudioEndpointVolume* captureVolume = nullptr;
  IAudioEndpointVolume* renderVolume = nullptr;
  {
    CriticalSectionScoped lock(&_critSect);
    SafeRelease(&_ptrRenderCollection);
    SafeRelease(&_ptrCaptureCollection);
    SafeRelease(&_ptrDeviceOut);
    SafeRelease(&_ptrDeviceIn);
    SafeRelease(&_ptrClientOut);
    SafeRelease(&_ptrClientIn);
    SafeRelease(&_ptrRenderClient);
    SafeRelease(&_ptrCaptureClient);

    // _volumeCritSect is taken inside _critSect, the same order as in InitSpeaker. Taking them the
    // other way round elsewhere could deadlock.
    CriticalSectionScoped volumeLock(&_volumeCritSect);
    captureVolume = _ptrCaptureVolume;
    renderVolume = _ptrRenderVolume;
    _ptrCaptureVolume = nullptr;
    _ptrRenderVolume = nullptr;
  }
  // The members were emptied under the locks; the final release of the volume interfaces happens
  // with neither lock held.
  SafeRelease(&captureVolume);
  SafeRelease(&renderVolume);
}

bool AudioDeviceWindowsCore::IsInitialized() const {
  return _initialized;
}

// The buffer stays the caller's: the device never deletes it. Its formats are zeroed until a
// stream is set up. InitPlayout passes on the playout format only to a buffer attached by then, so
// attach before it; a later attach leaves zeros until the next full setup.
void AudioDeviceWindowsCore::AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) {
  _ptrAudioBuffer = audioBuffer;
  if (_ptrAudioBuffer != nullptr) {
    _ptrAudioBuffer->SetRecordingSampleRate(0);
    _ptrAudioBuffer->SetPlayoutSampleRate(0);
    _ptrAudioBuffer->SetRecordingChannels(0);
    _ptrAudioBuffer->SetPlayoutChannels(0);
  }
}

int32_t AudioDeviceWindowsCore::CPULoad(uint16_t& load) const {
  const float percent = _avgCPULoad.load() * 100.0f;
  // The load is a fraction, reported in whole percent: 0.257 gives 25. Clamping comes before the
  // cast because converting an out-of-range float to an integer is undefined.
  load = percent >= 65535.0f ? 65535 : percent <= 0.0f ? 0 : static_cast<uint16_t>(percent);
  return 0;
}

bool AudioDeviceWindowsCore::PlayoutWarning() const {
  return _playWarning != 0;
}

// The flag latches: the render thread raises it when it ends without being asked to, and it stays
// up until ClearPlayoutError or the Init that follows a Terminate.
bool AudioDeviceWindowsCore::PlayoutError() const {
  return _playError != 0;
}

bool AudioDeviceWindowsCore::RecordingWarning() const {
  return _recWarning != 0;
}

bool AudioDeviceWindowsCore::RecordingError() const {
  return _recError != 0;
}

void AudioDeviceWindowsCore::ClearPlayoutWarning() {
  _playWarning = 0;
}

void AudioDeviceWindowsCore::ClearPlayoutError() {
  _playError = 0;
}

void AudioDeviceWindowsCore::ClearRecordingWarning() {
  _recWarning = 0;
}

void AudioDeviceWindowsCore::ClearRecordingError() {
  _recError = 0;
}

int32_t AudioDeviceWindowsCore::SetRecordingSampleRate(uint32_t samplesPerSec) {
  CriticalSectionScoped lock(&_critSect);
  _reportedRecSampleRate = samplesPerSec;
  return 0;
}

// Changes only the rate reported back, not the running stream. The next InitPlayout that sets up a
// stream overwrites it with the format's rate.
int32_t AudioDeviceWindowsCore::SetPlayoutSampleRate(uint32_t samplesPerSec) {
  CriticalSectionScoped lock(&_critSect);
  _reportedPlaySampleRate = samplesPerSec;
  return 0;
}

int32_t AudioDeviceWindowsCore::RecordingSampleRate(uint32_t& samplesPerSec) const {
  CriticalSectionScoped lock(&_critSect);
  samplesPerSec = _reportedRecSampleRate;
  return 0;
}

int32_t AudioDeviceWindowsCore::PlayoutSampleRate(uint32_t& samplesPerSec) const {
  CriticalSectionScoped lock(&_critSect);
  samplesPerSec = _reportedPlaySampleRate;
  return 0;
}

int32_t AudioDeviceWindowsCore::SetLoopbackSampleRate(uint32_t samplesPerSec) {
  return SetPlayoutSampleRate(samplesPerSec);
}

// Returns the capture stream's own rate rather than the reported one, so a value given to
// SetLoopbackSampleRate, which goes to the playout side, does not show up here.
int32_t AudioDeviceWindowsCore::LoopbackSampleRate(uint32_t& samplesPerSec) const {
  CriticalSectionScoped lock(&_critSect);
  samplesPerSec = _recSampleRate;
  return 0;
}

int32_t AudioDeviceWindowsCore::SetLoopbackChannels(uint8_t /*channels*/) {
  return 0;
}

int32_t AudioDeviceWindowsCore::LoopbackChannels(uint8_t& channels) const {
  CriticalSectionScoped lock(&_critSect);
  channels = static_cast<uint8_t>(_recChannels);
  return 0;
}

int32_t AudioDeviceWindowsCore::InitForLoopback() {
  return Init();
}

// Volumes in the Wave API's form do not apply to this layer, so both the setter and the getter
// refuse with -1.
int32_t AudioDeviceWindowsCore::SetWaveOutVolume(uint16_t /*volumeLeft*/,
                                                 uint16_t /*volumeRight*/) {
  return -1;
}

int32_t AudioDeviceWindowsCore::WaveOutVolume(uint16_t& /*volumeLeft*/,
                                              uint16_t& /*volumeRight*/) const {
  return -1;
}

int32_t AudioDeviceWindowsCore::RecordingDelay(uint16_t& delayMS) const {
  CriticalSectionScoped lock(&_critSect);
  delayMS = static_cast<uint16_t>(_sndCardRecDelay.load());
  return 0;
}

}  // namespace sonavel
