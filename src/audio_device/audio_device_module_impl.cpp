/*
 * Puts one audio device module in front of a platform backend: the factories pick or accept a
 * device and a utility object, hand the device a pointer to the module's audio buffer, and return
 * the finished module. After that almost every call is a guarded forward to the device. Calls that
 * need a running device return -1 or false until Init or InitForLoopback has succeeded, and again
 * after Terminate. The device and the buffer share the work: format and channel settings may touch
 * both, while file recordings and channel selection are handled by the buffer. Device warnings and
 * errors are not pushed to the observer but collected when Process is called.
 */
#include "audio_device/audio_device_module_impl.h"

#include <new>
#include <utility>

#include "audio_device/audio_device_dummy.h"
#include "audio_device/audio_device_utility_dummy.h"
#include "audio_device/audio_device_utility_windows.h"
#include "audio_device/platform_device_factory.h"
#include "audio_device/ref_count_impl.h"
#include "platform/kernel/kernel.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

// Every line of the module names the audio device module and its id.
#define ADM_TRACE(level, ...) TraceMessage(level, kTraceAudioDevice, _id, __VA_ARGS__)

// Leaves the calling method with -1, so it fits methods with a signed integer result. It also
// stands in for a null check: _initialized becomes true only after InitWith has found both the
// device and the utility, so code after it may dereference _ptrAudioDevice. The do/while wrapper
// makes the macro a single statement that takes a semicolon.
#define CHECK_INITIALIZED() \
  do {                      \
    if (!_initialized) {    \
      return -1;            \
    }                       \
  } while (0)

// Variant for methods that return bool. The caller cannot tell this false from a genuine "no" by
// the device; IsInitialized tells the two apart.
#define CHECK_INITIALIZED_BOOL() \
  do {                           \
    if (!_initialized) {         \
      return false;              \
    }                            \
  } while (0)

namespace sonavel {

namespace {

// Turns a null result into an exception, because a member initializer has no other way to report
// failure. The factories catch it and return null, so a constructed module has all three of its
// locks.
CriticalSectionWrapper* NewLock() {
  CriticalSectionWrapper* lock = NewCriticalSection();
  if (lock == nullptr) {
    throw std::bad_alloc();
  }
  return lock;
}

using ModuleObject = RefCountImpl<AudioDeviceModuleImpl>;

}  // namespace

// Builds a module in a fixed order: platform, backend objects, buffer. Each early return destroys
// the half-built module through the unique_ptr, and the caller sees just a null pointer.
AudioDeviceModule* CreateAudioDeviceModule(int32_t id, AudioLayer audioLayer) {
  // Running out of memory here gives no module rather than an exception.
  try {
    std::unique_ptr<ModuleObject> module(new ModuleObject(id, audioLayer));
    // The || stops at the first failure, so no backend is created when the platform check fails.
    if (module->CheckPlatform() == -1 || module->CreatePlatformSpecificObjects() == -1) {
      return nullptr;
    }
    // Must follow the successful creation above, since AttachAudioBuffer dereferences the device
    // without a check.
    module->AttachAudioBuffer();
    // From here the unique_ptr no longer owns the module; the caller holds it through the returned
    // pointer.
    return module.release();
  } catch (...) {
    // Catches every exception type, so one thrown by a lock, a backend or the module's own
    // allocation also ends as null.
    return nullptr;
  }
}

// Builds a module around objects supplied by the caller and skips the backend choice. Both objects
// are taken over in any case: if one is null or construction throws, the other is destroyed with
// its unique_ptr.
AudioDeviceModule* CreateAudioDeviceModuleWith(int32_t id,
                                               std::unique_ptr<AudioDeviceGeneric> device,
                                               std::unique_ptr<AudioDeviceUtility> utility) {
  if (!device || !utility) {
    return nullptr;
  }
  try {
    // The layer is recorded as kPlatformDefaultAudio whatever kind of device was passed in.
    // GetAudioLayer asks the device itself and so does not depend on this value.
    std::unique_ptr<ModuleObject> module(new ModuleObject(id, kPlatformDefaultAudio));
    // Called for its side effect of setting _platformType; it has no failing path, so the result
    // is not tested.
    module->CheckPlatform();
    module->UsePlatformObjects(std::move(device), std::move(utility));
    module->AttachAudioBuffer();
    return module.release();
  } catch (...) {
    return nullptr;
  }
}

// Creates the locks and leaves the device and utility empty; the factories fill them in
// afterwards. _lastProcessTime starts at the current time, so the first Process call falls due
// about one second after construction.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(int32_t id, AudioLayer audioLayer)
    : _critSect(NewLock()),
      _critSectEventCb(NewLock()),
      _critSectAudioCb(NewLock()),
      _ptrCbAudioDeviceObserver(nullptr),
      _id(id),
      _platformAudioLayer(audioLayer),
      _lastProcessTime(platform::timeGetTime()),
      _platformType(kPlatformNotSupported),
      _initialized(false),
      _lastError(0) {
  ADM_TRACE(kTraceMemory, "%s created", "sonavel::AudioDeviceModuleImpl::AudioDeviceModuleImpl");
}

// The audio buffer is a member of the module, so it is destroyed only after this body has run.
// Resetting the device here ensures that the pointer given out by AttachAudioBuffer is no longer
// in use by then.
AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
  ADM_TRACE(kTraceMemory, "%s destroyed", "sonavel::AudioDeviceModuleImpl::~AudioDeviceModuleImpl");
  // The device goes first: its threads use the buffer until they are stopped.
  _ptrAudioDevice.reset();
  _ptrAudioDeviceUtility.reset();
}

// Records Win32 without probing anything and always returns 0.
int32_t AudioDeviceModuleImpl::CheckPlatform() {
  ADM_TRACE(kTraceInfo, "%s", "sonavel::AudioDeviceModuleImpl::CheckPlatform");
  ADM_TRACE(kTraceInfo, "current platform is WIN32");
  _platformType = kPlatformWin32;
  return 0;
}

// Chooses the backend for _platformAudioLayer and stores it with its matching utility. For
// example, kPlatformDefaultAudio on a system without Core Audio support ends with a Wave device
// and _platformAudioLayer changed to kWindowsWaveAudio, while kLinuxAlsaAudio matches no branch,
// leaves the device empty and gives -1.
int32_t AudioDeviceModuleImpl::CreatePlatformSpecificObjects() {
  ADM_TRACE(kTraceInfo, "%s", "sonavel::AudioDeviceModuleImpl::CreatePlatformSpecificObjects");

  // This switch only traces the request. An invalid layer is not rejected here; it fails further
  // down because no branch creates a device for it.
  switch (_platformAudioLayer) {
    case kPlatformDefaultAudio:
      ADM_TRACE(kTraceStateInfo, "output: kPlatformDefaultAudio");
      break;
    case kWindowsWaveAudio:
      ADM_TRACE(kTraceStateInfo, "output: kWindowsWaveAudio");
      break;
    case kWindowsCoreAudio:
      ADM_TRACE(kTraceStateInfo, "output: kWindowsCoreAudio");
      break;
    case kLinuxAlsaAudio:
      ADM_TRACE(kTraceStateInfo, "output: kLinuxAlsaAudio");
      break;
    case kDummyAudio:
      ADM_TRACE(kTraceStateInfo, "output: kDummyAudio");
      break;
    default:
      ADM_TRACE(kTraceWarning, "output: INVALID");
      break;
  }

  // Kept in locals until both exist, so a failure leaves the members as they were.
  std::unique_ptr<AudioDeviceGeneric> device;
  std::unique_ptr<AudioDeviceUtility> utility;

  // The default layer and an explicit request for Core Audio share this path, so both can fall
  // back to Wave.
  if (_platformAudioLayer == kPlatformDefaultAudio || _platformAudioLayer == kWindowsCoreAudio) {
    ADM_TRACE(kTraceInfo, "attempting to use the Windows Core Audio APIs...");
    // The fallback depends on this test alone. If Core Audio is supported but its device cannot be
    // created, Wave is not tried and the method returns -1.
    if (CoreAudioIsSupported()) {
      device.reset(CreateCoreAudioDevice(_id));
      if (device) {
        ADM_TRACE(kTraceInfo, "Windows Core Audio APIs will be utilized");
      }
    } else {
      device.reset(CreateWaveDevice(_id));
      if (device) {
        // Changed only once the Wave device exists, so the stored layer names what is really in
        // use. When Core Audio is used, the stored layer stays as requested, which may be
        // kPlatformDefaultAudio.
        _platformAudioLayer = kWindowsWaveAudio;
        ADM_TRACE(kTraceWarning,
                  "Windows Core Audio is *not* supported => Wave APIs will be utilized instead");
      }
    }
  } else if (_platformAudioLayer == kWindowsWaveAudio) {
    device.reset(CreateWaveDevice(_id));
    if (device) {
      ADM_TRACE(kTraceInfo, "Windows Wave APIs will be utilized");
    }
  }
  // Both Windows backends use the same utility class, so one test on the device covers the Core
  // Audio and Wave branches.
  if (device) {
    utility.reset(new AudioDeviceUtilityWindows(_id));
  }

  // The branches above never set the layer to kDummyAudio, so this runs only when it was asked for
  // and replaces no real device.
  if (_platformAudioLayer == kDummyAudio) {
    device.reset(new AudioDeviceDummy(_id));
    ADM_TRACE(kTraceInfo, "Dummy Audio APIs will be utilized");
    utility.reset(new AudioDeviceUtilityDummy(_id));
  }

  // Reached with no device for a layer that matched no branch as well as for a creator that
  // returned null.
  if (!device) {
    ADM_TRACE(kTraceCritical, "unable to create the platform specific audio device implementation");
    return -1;
  }
  if (!utility) {
    ADM_TRACE(kTraceCritical, "unable to create the platform specific audio device utility");
    return -1;
  }
  UsePlatformObjects(std::move(device), std::move(utility));
  return 0;
}

// Takes ownership of both objects and destroys any held before. The new device knows nothing of
// the module's buffer until AttachAudioBuffer is called.
void AudioDeviceModuleImpl::UsePlatformObjects(std::unique_ptr<AudioDeviceGeneric> device,
                                               std::unique_ptr<AudioDeviceUtility> utility) {
  _ptrAudioDevice = std::move(device);
  _ptrAudioDeviceUtility = std::move(utility);
}

// Gives the device a plain pointer to a member of this module, so the device must not outlive the
// module. Needs a device to be set, and always returns 0.
int32_t AudioDeviceModuleImpl::AttachAudioBuffer() {
  ADM_TRACE(kTraceInfo, "%s", "sonavel::AudioDeviceModuleImpl::AttachAudioBuffer");
  _audioDeviceBuffer.SetId(static_cast<uint32_t>(_id));
  _ptrAudioDevice->AttachAudioBuffer(&_audioDeviceBuffer);
  return 0;
}

// ---- Module ------------------------------------------------------------------------------

int32_t AudioDeviceModuleImpl::SetModuleId(int32_t id) {
  // Affects the traces written by this module from now on. The device and the buffer were given
  // their id during creation and are not told of the new one here.
  _id = id;
  return 0;
}

int32_t AudioDeviceModuleImpl::MillisecondsUntilProcess() {
  // Counts down one second from the last Process call. With the last call at 5000 and the clock at
  // 5400 the result is 600; at 6300 it is -300, so zero or less means Process is due.
  return static_cast<int32_t>(_lastProcessTime + 1000 - platform::timeGetTime());
}

// Polls the device for four conditions and passes each one found to the observer. Always returns
// 0, since the conditions are reported through the callbacks and not through the result.
int32_t AudioDeviceModuleImpl::Process() {
  // Taken before the device check, so the one-second interval restarts even when there is no
  // device.
  _lastProcessTime = platform::timeGetTime();
  if (!_ptrAudioDevice) {
    return 0;
  }

  if (_ptrAudioDevice->PlayoutWarning()) {
    // The lock is held during the callback, so RegisterEventObserver on another thread waits until
    // the observer has returned. Once it has replaced an observer, the old one gets no further
    // calls from here.
    CriticalSectionScoped lock(_critSectEventCb.get());
    if (_ptrCbAudioDeviceObserver != nullptr) {
      ADM_TRACE(kTraceWarning, "=> OnWarningIsReported(kPlayoutWarning)");
      _ptrCbAudioDeviceObserver->OnWarningIsReported(kPlayoutWarning);
    }
    // Cleared even when no observer is registered: the warning is then dropped, not kept for an
    // observer that arrives later.
    _ptrAudioDevice->ClearPlayoutWarning();
  }
  if (_ptrAudioDevice->PlayoutError()) {
    // Each report takes the lock anew, so the observer may be exchanged between two reports of the
    // same Process call.
    CriticalSectionScoped lock(_critSectEventCb.get());
    if (_ptrCbAudioDeviceObserver != nullptr) {
      ADM_TRACE(kTraceError, "=> OnErrorIsReported(kPlayoutError)");
      _ptrCbAudioDeviceObserver->OnErrorIsReported(kPlayoutError);
    }
    _ptrAudioDevice->ClearPlayoutError();
  }
  // The recording side follows the same pattern as playout: report under the lock if there is an
  // observer, then clear in either case.
  if (_ptrAudioDevice->RecordingWarning()) {
    CriticalSectionScoped lock(_critSectEventCb.get());
    if (_ptrCbAudioDeviceObserver != nullptr) {
      ADM_TRACE(kTraceWarning, "=> OnWarningIsReported(kRecordingWarning)");
      _ptrCbAudioDeviceObserver->OnWarningIsReported(kRecordingWarning);
    }
    _ptrAudioDevice->ClearRecordingWarning();
  }
  if (_ptrAudioDevice->RecordingError()) {
    CriticalSectionScoped lock(_critSectEventCb.get());
    if (_ptrCbAudioDeviceObserver != nullptr) {
      ADM_TRACE(kTraceError, "=> OnErrorIsReported(kRecordingError)");
      _ptrCbAudioDeviceObserver->OnErrorIsReported(kRecordingError);
    }
    _ptrAudioDevice->ClearRecordingError();
  }
  return 0;
}

// ---- Layer, registration, initialization -------------------------------------------------

int32_t AudioDeviceModuleImpl::GetAudioLayer(AudioLayer& audioLayer) const {
  // Needs a device but not an initialized module, so the layer can be asked for before Init.
  if (!_ptrAudioDevice) {
    return -1;
  }
  // The device works on a copy, which keeps the caller's value unchanged if the query fails.
  AudioLayer activeAudio = audioLayer;
  if (_ptrAudioDevice->GetAudioLayer(activeAudio) == -1) {
    return -1;
  }
  audioLayer = activeAudio;
  // Selects only the trace text. A layer without its own case, such as kDummyAudio, is traced as
  // NOT_SUPPORTED yet still returned with success.
  switch (audioLayer) {
    case kWindowsWaveAudio:
      ADM_TRACE(kTraceStateInfo, "output: kWindowsWaveAudio");
      break;
    case kWindowsCoreAudio:
      ADM_TRACE(kTraceStateInfo, "output: kWindowsCoreAudio");
      break;
    case kLinuxAlsaAudio:
      ADM_TRACE(kTraceStateInfo, "output: kLinuxAlsaAudio");
      break;
    default:
      ADM_TRACE(kTraceStateInfo, "output: NOT_SUPPORTED");
      break;
  }
  return 0;
}

// Starts at 0 and becomes 1 when PlayoutDeviceName or RecordingDeviceName gets a null name buffer.
// Other failures here do not change it, and reading it does not reset it.
int32_t AudioDeviceModuleImpl::LastError() const {
  return _lastError;
}

// Null removes the observer. Only the pointer is stored, so the observer must stay alive until it
// has been replaced or removed.
int32_t AudioDeviceModuleImpl::RegisterEventObserver(AudioDeviceEventObserver* eventCallback) {
  CriticalSectionScoped lock(_critSectEventCb.get());
  _ptrCbAudioDeviceObserver = eventCallback;
  return 0;
}

int32_t AudioDeviceModuleImpl::RegisterAudioCallback(AudioTransport* audioCallback) {
  // This lock orders registrations among themselves. The buffer has a separate lock, which
  // AudioCallbackLock hands out.
  CriticalSectionScoped lock(_critSectAudioCb.get());
  _audioDeviceBuffer.RegisterAudioCallback(audioCallback);
  return 0;
}

// Shared body of Init and InitForLoopback; the member pointer selects which start-up the device
// runs. Once initialized, either call returns 0 without doing anything, so Init followed by
// InitForLoopback stays in the first mode until Terminate has succeeded.
int32_t AudioDeviceModuleImpl::InitWith(int32_t (AudioDeviceGeneric::*deviceInit)()) {
  if (_initialized) {
    return 0;
  }
  if (!_ptrAudioDeviceUtility || !_ptrAudioDevice) {
    return -1;
  }
  // The utility is started before the device, and the outcome rests on the device's result alone.
  _ptrAudioDeviceUtility->Init();
  // The inner parentheses are required because a call binds tighter than the .* operator. On
  // failure _initialized stays false, so the caller may try again.
  if (((*_ptrAudioDevice).*deviceInit)() == -1) {
    return -1;
  }
  _initialized = true;
  return 0;
}

int32_t AudioDeviceModuleImpl::Init() {
  return InitWith(&AudioDeviceGeneric::Init);
}

int32_t AudioDeviceModuleImpl::InitForLoopback() {
  return InitWith(&AudioDeviceGeneric::InitForLoopback);
}

// Succeeds without action when the module is not initialized. The device and utility objects are
// kept, so Init can be called again afterwards.
int32_t AudioDeviceModuleImpl::Terminate() {
  if (!_initialized) {
    return 0;
  }
  // If the device fails to stop, the module stays initialized, so its methods keep working and
  // Terminate can be repeated.
  if (_ptrAudioDevice->Terminate() == -1) {
    return -1;
  }
  _initialized = false;
  return 0;
}

// Has no guard, so it can be asked at any time.
bool AudioDeviceModuleImpl::IsInitialized() const {
  ADM_TRACE(kTraceStateInfo, "output: %d", _initialized);
  return _initialized;
}

// The device answers into a copy: `available` changes only when the query succeeds.
int32_t AudioDeviceModuleImpl::QueryAvailable(int32_t (AudioDeviceGeneric::*query)(bool&),
                                              bool& available) {
  // Starts from the caller's value, so a query that succeeds without writing leaves `available` as
  // it was.
  bool isAvailable = available;
  // unique_ptr has no ->* operator, so the raw pointer is fetched first. There is no null check
  // here; the callers run CHECK_INITIALIZED beforehand.
  if ((_ptrAudioDevice.get()->*query)(isAvailable) == -1) {
    return -1;
  }
  available = isAvailable;
  ADM_TRACE(kTraceStateInfo, "output: available=%d", available);
  return 0;
}

// Counterpart of QueryAvailable for device queries declared const. The local starts at false, not
// at the caller's value, and `enabled` is written only on success.
int32_t AudioDeviceModuleImpl::QueryFlag(int32_t (AudioDeviceGeneric::*query)(bool&) const,
                                         bool& enabled) const {
  bool value = false;
  if ((_ptrAudioDevice.get()->*query)(value) == -1) {
    return -1;
  }
  enabled = value;
  ADM_TRACE(kTraceStateInfo, "output: enabled=%u", enabled);
  return 0;
}

// ---- Device enumeration and selection ----------------------------------------------------

int16_t AudioDeviceModuleImpl::PlayoutDeviceCount() {
  // A result of -1 means the module is not initialized, while 0 from the device means there are no
  // devices, so callers should test for a negative value before using the count.
  CHECK_INITIALIZED();
  const int16_t count = _ptrAudioDevice->PlayoutDeviceCount();
  ADM_TRACE(kTraceStateInfo, "output: #playout devices=%d", count);
  return count;
}

int16_t AudioDeviceModuleImpl::RecordingDeviceCount() {
  CHECK_INITIALIZED();
  const int16_t count = _ptrAudioDevice->RecordingDeviceCount();
  ADM_TRACE(kTraceStateInfo, "output: #recording devices=%d", count);
  return count;
}

int32_t AudioDeviceModuleImpl::DefaultPlayoutDeviceIndex(int16_t& index) {
  // Set before the guard, so the caller finds -1 in `index` even when the module is not
  // initialized.
  index = -1;
  CHECK_INITIALIZED();
  if (_ptrAudioDevice->DefaultPlayoutDeviceIndex(index) == -1) {
    // Set again because the device received the caller's variable itself and may have written to
    // it before failing.
    index = -1;
    return -1;
  }
  ADM_TRACE(kTraceStateInfo, "output: default playout device=%d", index);
  return 0;
}

// The name buffer is required and the guid buffer is optional. The array sizes in the signature
// are not enforced, as such parameters are plain pointers in C++, so the caller must provide
// buffers of at least those sizes.
int32_t AudioDeviceModuleImpl::PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                                 char guid[kAdmMaxGuidSize]) {
  CHECK_INITIALIZED();
  if (name == nullptr) {
    // Of the failures in this method, only the null name is recorded for LastError.
    _lastError = 1;
    return -1;
  }
  if (_ptrAudioDevice->PlayoutDeviceName(index, name, guid) == -1) {
    return -1;
  }
  ADM_TRACE(kTraceStateInfo, "output: name=%s", name);
  // A null guid must not reach the %s format, hence the separate trace line.
  if (guid != nullptr) {
    ADM_TRACE(kTraceStateInfo, "output: guid=%s", guid);
  }
  return 0;
}

// Same contract as PlayoutDeviceName: a null name fails and sets _lastError to 1, a null guid is
// allowed.
int32_t AudioDeviceModuleImpl::RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                                   char guid[kAdmMaxGuidSize]) {
  CHECK_INITIALIZED();
  if (name == nullptr) {
    _lastError = 1;
    return -1;
  }
  if (_ptrAudioDevice->RecordingDeviceName(index, name, guid) == -1) {
    return -1;
  }
  ADM_TRACE(kTraceStateInfo, "output: name=%s", name);
  if (guid != nullptr) {
    ADM_TRACE(kTraceStateInfo, "output: guid=%s", guid);
  }
  return 0;
}

// Selects by device role, while the overload below selects by index. An integer argument goes to
// the index version, since integers do not convert implicitly to an enum.
int32_t AudioDeviceModuleImpl::SetPlayoutDevice(WindowsDeviceType device) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetPlayoutDevice(device);
}

int32_t AudioDeviceModuleImpl::SetPlayoutDevice(uint16_t index) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetPlayoutDevice(index);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(WindowsDeviceType device) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetRecordingDevice(device);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(uint16_t index) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetRecordingDevice(index);
}

// ---- Loopback ----------------------------------------------------------------------------

int32_t AudioDeviceModuleImpl::SetLoopbackDevice(uint16_t index) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetLoopbackDevice(index);
}

int32_t AudioDeviceModuleImpl::LoopbackIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return QueryAvailable(&AudioDeviceGeneric::LoopbackIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::InitLoopback() {
  CHECK_INITIALIZED();
  // The buffer is prepared before the device that is attached to it. The result reports only the
  // device, so after a -1 the buffer has still been prepared.
  _audioDeviceBuffer.InitLoopback();
  return _ptrAudioDevice->InitLoopback();
}

bool AudioDeviceModuleImpl::LoopbackIsInitialized() const {
  CHECK_INITIALIZED_BOOL();
  return _ptrAudioDevice->LoopbackIsInitialized();
}

int32_t AudioDeviceModuleImpl::StartLoopback() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->StartLoopback();
}

int32_t AudioDeviceModuleImpl::StopLoopback() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->StopLoopback();
}

// Loopback counts as recording at the device, so this gives the same answer as IsRecording.
bool AudioDeviceModuleImpl::LoopbackIsStarted() const {
  CHECK_INITIALIZED_BOOL();
  return _ptrAudioDevice->IsRecording();
}

int32_t AudioDeviceModuleImpl::SetLoopbackSampleRate(uint32_t samplesPerSec) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetLoopbackSampleRate(samplesPerSec);
}

// The caller's variable goes straight to the device, unlike in RecordingSampleRate, so its value
// after a failure depends on the device.
int32_t AudioDeviceModuleImpl::LoopbackSampleRate(uint32_t& samplesPerSec) const {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->LoopbackSampleRate(samplesPerSec);
}

int32_t AudioDeviceModuleImpl::SetLoopbackChannels(uint8_t channels) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetLoopbackChannels(channels);
}

int32_t AudioDeviceModuleImpl::LoopbackChannels(uint8_t& channels) const {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->LoopbackChannels(channels);
}

// The structure is filled by the device directly; treat its contents as valid only when the result
// reports success.
int32_t AudioDeviceModuleImpl::GetLoopbackStatistics(LoopbackStatistics& statistics) const {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->GetLoopbackStatistics(statistics);
}

int32_t AudioDeviceModuleImpl::SetLoopbackDefaultDevice() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetLoopbackDefaultDevice();
}

int32_t AudioDeviceModuleImpl::SetLoopbackCaptureOptions(const LoopbackCaptureOptions& options) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetLoopbackCaptureOptions(options);
}

// Returns -1 before initialization, so check the sign before using the result as a loop limit or
// converting it to the unsigned index of LoopbackApplication.
int16_t AudioDeviceModuleImpl::LoopbackApplicationCount() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->LoopbackApplicationCount();
}

int32_t AudioDeviceModuleImpl::LoopbackApplication(uint16_t index, LoopbackApplicationInfo& info) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->LoopbackApplication(index, info);
}

int32_t AudioDeviceModuleImpl::SetLoopbackApplication(uint16_t index, bool followApplication) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetLoopbackApplication(index, followApplication);
}

// Works without initialization because it needs only the buffer, which exists as long as the
// module does. This is a different lock from the one taken in RegisterAudioCallback.
CriticalSectionWrapper* AudioDeviceModuleImpl::AudioCallbackLock() {
  return _audioDeviceBuffer.CallbackLock();
}

int32_t AudioDeviceModuleImpl::SetLoopbackLatency(uint32_t milliseconds) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetLoopbackLatency(milliseconds);
}

// ---- Playout and recording ---------------------------------------------------------------

int32_t AudioDeviceModuleImpl::PlayoutIsAvailable(bool& available) {
  // The guard has to come first, because QueryAvailable dereferences the device unchecked.
  CHECK_INITIALIZED();
  return QueryAvailable(&AudioDeviceGeneric::PlayoutIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::InitPlayout() {
  CHECK_INITIALIZED();
  // Same order as in InitLoopback: the buffer is made ready before the device that uses it.
  _audioDeviceBuffer.InitPlayout();
  return _ptrAudioDevice->InitPlayout();
}

bool AudioDeviceModuleImpl::PlayoutIsInitialized() const {
  CHECK_INITIALIZED_BOOL();
  return _ptrAudioDevice->PlayoutIsInitialized();
}

// `available` keeps its old value if the module is not initialized or the query fails, so the
// result must be checked before it is read.
int32_t AudioDeviceModuleImpl::RecordingIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return QueryAvailable(&AudioDeviceGeneric::RecordingIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::InitRecording() {
  CHECK_INITIALIZED();
  // Prepares the recording side of the buffer before the device is set up for recording.
  _audioDeviceBuffer.InitRecording();
  return _ptrAudioDevice->InitRecording();
}

bool AudioDeviceModuleImpl::RecordingIsInitialized() const {
  CHECK_INITIALIZED_BOOL();
  return _ptrAudioDevice->RecordingIsInitialized();
}

// The device's result is passed on unchanged, and the order of InitPlayout and StartPlayout is not
// checked at this level.
int32_t AudioDeviceModuleImpl::StartPlayout() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->StartPlayout();
}

int32_t AudioDeviceModuleImpl::StopPlayout() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->StopPlayout();
}

bool AudioDeviceModuleImpl::IsPlaying() const {
  CHECK_INITIALIZED_BOOL();
  return _ptrAudioDevice->IsPlaying();
}

int32_t AudioDeviceModuleImpl::StartRecording() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->StartRecording();
}

int32_t AudioDeviceModuleImpl::StopRecording() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->StopRecording();
}

bool AudioDeviceModuleImpl::IsRecording() const {
  CHECK_INITIALIZED_BOOL();
  return _ptrAudioDevice->IsRecording();
}

int32_t AudioDeviceModuleImpl::SetAGC(bool enable) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetAGC(enable);
}

bool AudioDeviceModuleImpl::AGC() const {
  CHECK_INITIALIZED_BOOL();
  return _ptrAudioDevice->AGC();
}

// ---- Volumes -----------------------------------------------------------------------------

int32_t AudioDeviceModuleImpl::SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetWaveOutVolume(volumeLeft, volumeRight);
}

int32_t AudioDeviceModuleImpl::WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) const {
  CHECK_INITIALIZED();
  // Both channels are read into locals so that the caller gets either the two new values or no
  // change at all.
  uint16_t left = 0;
  uint16_t right = 0;
  if (_ptrAudioDevice->WaveOutVolume(left, right) == -1) {
    return -1;
  }
  volumeLeft = left;
  volumeRight = right;
  ADM_TRACE(kTraceStateInfo, "outputs: volumeLeft=%u, volumeRight=%u", volumeLeft, volumeRight);
  return 0;
}

int32_t AudioDeviceModuleImpl::SpeakerIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return QueryAvailable(&AudioDeviceGeneric::SpeakerIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::InitSpeaker() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->InitSpeaker();
}

bool AudioDeviceModuleImpl::SpeakerIsInitialized() const {
  CHECK_INITIALIZED_BOOL();
  const bool isInitialized = _ptrAudioDevice->SpeakerIsInitialized();
  ADM_TRACE(kTraceStateInfo, "output: %d", isInitialized);
  return isInitialized;
}

int32_t AudioDeviceModuleImpl::MicrophoneIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return QueryAvailable(&AudioDeviceGeneric::MicrophoneIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::InitMicrophone() {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->InitMicrophone();
}

bool AudioDeviceModuleImpl::MicrophoneIsInitialized() const {
  CHECK_INITIALIZED_BOOL();
  const bool isInitialized = _ptrAudioDevice->MicrophoneIsInitialized();
  ADM_TRACE(kTraceStateInfo, "output: %d", isInitialized);
  return isInitialized;
}

int32_t AudioDeviceModuleImpl::SpeakerVolumeIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return QueryAvailable(&AudioDeviceGeneric::SpeakerVolumeIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::SetSpeakerVolume(uint32_t volume) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetSpeakerVolume(volume);
}

int32_t AudioDeviceModuleImpl::SpeakerVolume(uint32_t& volume) const {
  CHECK_INITIALIZED();
  // The local keeps a failed query from disturbing the caller's value; the other volume, limit and
  // step getters work the same way.
  uint32_t level = 0;
  if (_ptrAudioDevice->SpeakerVolume(level) == -1) {
    return -1;
  }
  volume = level;
  ADM_TRACE(kTraceStateInfo, "output: volume=%u", volume);
  return 0;
}

int32_t AudioDeviceModuleImpl::MaxSpeakerVolume(uint32_t& maxVolume) const {
  CHECK_INITIALIZED();
  uint32_t maxVol = 0;
  if (_ptrAudioDevice->MaxSpeakerVolume(maxVol) == -1) {
    return -1;
  }
  maxVolume = maxVol;
  // The cast matches the unsigned value to the %d format.
  ADM_TRACE(kTraceStateInfo, "output: maxVolume=%d", static_cast<int>(maxVolume));
  return 0;
}

int32_t AudioDeviceModuleImpl::MinSpeakerVolume(uint32_t& minVolume) const {
  CHECK_INITIALIZED();
  uint32_t minVol = 0;
  if (_ptrAudioDevice->MinSpeakerVolume(minVol) == -1) {
    return -1;
  }
  minVolume = minVol;
  ADM_TRACE(kTraceStateInfo, "output: minVolume=%u", minVolume);
  return 0;
}

// Unlike the other speaker volume getters, this one also traces the failure.
int32_t AudioDeviceModuleImpl::SpeakerVolumeStepSize(uint16_t& stepSize) const {
  CHECK_INITIALIZED();
  uint16_t delta = 0;
  if (_ptrAudioDevice->SpeakerVolumeStepSize(delta) == -1) {
    ADM_TRACE(kTraceError, "failed to retrieve the speaker-volume step size");
    return -1;
  }
  stepSize = delta;
  ADM_TRACE(kTraceStateInfo, "output: stepSize=%u", stepSize);
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return QueryAvailable(&AudioDeviceGeneric::MicrophoneVolumeIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneVolume(uint32_t volume) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetMicrophoneVolume(volume);
}

int32_t AudioDeviceModuleImpl::MicrophoneVolume(uint32_t& volume) const {
  // Written before the guard, so the call shows up in the trace even when it then fails for lack
  // of initialization.
  ADM_TRACE(kTraceStream, "%s", "sonavel::AudioDeviceModuleImpl::MicrophoneVolume");
  CHECK_INITIALIZED();
  uint32_t level = 0;
  if (_ptrAudioDevice->MicrophoneVolume(level) == -1) {
    return -1;
  }
  volume = level;
  ADM_TRACE(kTraceStream, "output: volume=%u", volume);
  return 0;
}

int32_t AudioDeviceModuleImpl::MaxMicrophoneVolume(uint32_t& maxVolume) const {
  ADM_TRACE(kTraceStream, "%s", "sonavel::AudioDeviceModuleImpl::MaxMicrophoneVolume");
  CHECK_INITIALIZED();
  uint32_t maxVol = 0;
  if (_ptrAudioDevice->MaxMicrophoneVolume(maxVol) == -1) {
    return -1;
  }
  maxVolume = maxVol;
  ADM_TRACE(kTraceStream, "output: maxVolume=%d", static_cast<int>(maxVolume));
  return 0;
}

int32_t AudioDeviceModuleImpl::MinMicrophoneVolume(uint32_t& minVolume) const {
  CHECK_INITIALIZED();
  uint32_t minVol = 0;
  if (_ptrAudioDevice->MinMicrophoneVolume(minVol) == -1) {
    return -1;
  }
  minVolume = minVol;
  ADM_TRACE(kTraceStateInfo, "output: minVolume=%u", minVolume);
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeStepSize(uint16_t& stepSize) const {
  CHECK_INITIALIZED();
  uint16_t delta = 0;
  if (_ptrAudioDevice->MicrophoneVolumeStepSize(delta) == -1) {
    return -1;
  }
  stepSize = delta;
  ADM_TRACE(kTraceStateInfo, "output: stepSize=%u", stepSize);
  return 0;
}

// ---- Mute and boost ----------------------------------------------------------------------

int32_t AudioDeviceModuleImpl::SpeakerMuteIsAvailable(bool& available) {
  // Passes the caller's variable straight to the device and does not go through QueryAvailable, so
  // nothing here protects it on failure. The microphone mute and boost queries do the same.
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SpeakerMuteIsAvailable(available);
}

int32_t AudioDeviceModuleImpl::SetSpeakerMute(bool enable) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetSpeakerMute(enable);
}

// `enabled` is written only when the device answers, so a -1 leaves the caller's value in place.
int32_t AudioDeviceModuleImpl::SpeakerMute(bool& enabled) const {
  CHECK_INITIALIZED();
  return QueryFlag(&AudioDeviceGeneric::SpeakerMute, enabled);
}

int32_t AudioDeviceModuleImpl::MicrophoneMuteIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->MicrophoneMuteIsAvailable(available);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneMute(bool enable) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetMicrophoneMute(enable);
}

int32_t AudioDeviceModuleImpl::MicrophoneMute(bool& enabled) const {
  CHECK_INITIALIZED();
  return QueryFlag(&AudioDeviceGeneric::MicrophoneMute, enabled);
}

int32_t AudioDeviceModuleImpl::MicrophoneBoostIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->MicrophoneBoostIsAvailable(available);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneBoost(bool enable) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetMicrophoneBoost(enable);
}

int32_t AudioDeviceModuleImpl::MicrophoneBoost(bool& enabled) const {
  CHECK_INITIALIZED();
  return QueryFlag(&AudioDeviceGeneric::MicrophoneBoost, enabled);
}

// ---- Stereo ------------------------------------------------------------------------------

int32_t AudioDeviceModuleImpl::StereoPlayoutIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return QueryAvailable(&AudioDeviceGeneric::StereoPlayoutIsAvailable, available);
}

// Changes the channel count in two places, the device and the buffer, which must agree. The device
// is asked first, and a refusal leaves the buffer as it was.
int32_t AudioDeviceModuleImpl::SetStereoPlayout(bool enable) {
  CHECK_INITIALIZED();
  // The mode can be changed only before InitPlayout has taken effect, while the playout side is
  // not yet set up.
  if (_ptrAudioDevice->PlayoutIsInitialized()) {
    ADM_TRACE(kTraceError, "unable to set stereo mode while playing side is initialized");
    return -1;
  }
  // Any non-zero result counts as a refusal here, whereas SetStereoRecording treats only -1 as
  // one.
  if (_ptrAudioDevice->SetStereoPlayout(enable) != 0) {
    ADM_TRACE(kTraceError, "stereo playout is not supported");
    return -1;
  }
  // Reached only after the device has accepted the mode: true gives 2 channels, false gives 1.
  _audioDeviceBuffer.SetPlayoutChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::StereoPlayout(bool& enabled) const {
  CHECK_INITIALIZED();
  return QueryFlag(&AudioDeviceGeneric::StereoPlayout, enabled);
}

int32_t AudioDeviceModuleImpl::StereoRecordingIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  return QueryAvailable(&AudioDeviceGeneric::StereoRecordingIsAvailable, available);
}

int32_t AudioDeviceModuleImpl::SetStereoRecording(bool enable) {
  CHECK_INITIALIZED();
  // Despite the wording of the trace, this refusal means that the recording side is already
  // initialized.
  if (_ptrAudioDevice->RecordingIsInitialized()) {
    ADM_TRACE(kTraceError, "recording in stereo is not supported");
    return -1;
  }
  if (_ptrAudioDevice->SetStereoRecording(enable) == -1) {
    ADM_TRACE(kTraceError, "failed to enable stereo recording");
    return -1;
  }
  // Keeps the buffer's channel count in step with the mode the device has just accepted.
  _audioDeviceBuffer.SetRecordingChannels(enable ? 2 : 1);
  return 0;
}

int32_t AudioDeviceModuleImpl::StereoRecording(bool& enabled) const {
  CHECK_INITIALIZED();
  return QueryFlag(&AudioDeviceGeneric::StereoRecording, enabled);
}

// The choice of channel is made in the buffer, and the device is not told of it.
int32_t AudioDeviceModuleImpl::SelectRecordingChannel(ChannelType channel) {
  CHECK_INITIALIZED();
  bool stereo = false;
  // Only the success of the query matters. The value of `stereo` is not looked at, so the
  // selection is also passed on while recording is in mono.
  if (_ptrAudioDevice->StereoRecording(stereo) == -1) {
    ADM_TRACE(kTraceError, "recording in stereo is not supported");
    return -1;
  }
  return _audioDeviceBuffer.SelectRecordingChannel(channel);
}

// Answered by the buffer, where SelectRecordingChannel stores its choice, but still guarded like
// the device queries.
int32_t AudioDeviceModuleImpl::RecordingChannelMode(ChannelType& channel) const {
  CHECK_INITIALIZED();
  ChannelType selected = kChannelBoth;
  if (_audioDeviceBuffer.RecordingChannelMode(selected) == -1) {
    return -1;
  }
  channel = selected;
  return 0;
}

// ---- Delays and load ---------------------------------------------------------------------

int32_t AudioDeviceModuleImpl::SetPlayoutBuffer(BufferType type, uint16_t sizeMS) {
  CHECK_INITIALIZED();
  if (_ptrAudioDevice->PlayoutIsInitialized()) {
    ADM_TRACE(kTraceError, "unable to modify the playout buffer while playing side is initialized");
    return -1;
  }
  // The limits are inclusive and apply to a fixed size only: 10 and 250 pass, 9 and 251 are
  // refused. For any other type the size goes to the device unchecked.
  if (type == kFixedBufferSize && (sizeMS < 10 || sizeMS > 250)) {
    ADM_TRACE(kTraceError, "size parameter is out of range");
    return -1;
  }
  const int32_t result = _ptrAudioDevice->SetPlayoutBuffer(type, sizeMS);
  if (result == -1) {
    ADM_TRACE(kTraceError, "failed to set the playout buffer (error: %d)", LastError());
  }
  // Returned as the device gave it, so a value other than 0 or -1 would reach the caller without a
  // trace.
  return result;
}

int32_t AudioDeviceModuleImpl::PlayoutBuffer(BufferType& type, uint16_t& sizeMS) const {
  CHECK_INITIALIZED();
  // Type and size are collected in locals and handed over together, so a failure cannot leave the
  // caller with only one of them updated.
  BufferType bufferType = kFixedBufferSize;
  uint16_t size = 0;
  if (_ptrAudioDevice->PlayoutBuffer(bufferType, size) == -1) {
    ADM_TRACE(kTraceError, "failed to retrieve the buffer type and size");
    return -1;
  }
  type = bufferType;
  sizeMS = size;
  ADM_TRACE(kTraceStateInfo, "output: type=%u, sizeMS=%u", static_cast<unsigned>(type), sizeMS);
  return 0;
}

// Traces its entry and its result at the kTraceStream level, but a failed query at kTraceError.
// RecordingDelay does the same.
int32_t AudioDeviceModuleImpl::PlayoutDelay(uint16_t& delayMS) const {
  ADM_TRACE(kTraceStream, "%s", "sonavel::AudioDeviceModuleImpl::PlayoutDelay");
  CHECK_INITIALIZED();
  uint16_t delay = 0;
  if (_ptrAudioDevice->PlayoutDelay(delay) == -1) {
    ADM_TRACE(kTraceError, "failed to retrieve the playout delay");
    return -1;
  }
  delayMS = delay;
  ADM_TRACE(kTraceStream, "output: delayMS=%u", delayMS);
  return 0;
}

int32_t AudioDeviceModuleImpl::RecordingDelay(uint16_t& delayMS) const {
  ADM_TRACE(kTraceStream, "%s", "sonavel::AudioDeviceModuleImpl::RecordingDelay");
  CHECK_INITIALIZED();
  uint16_t delay = 0;
  if (_ptrAudioDevice->RecordingDelay(delay) == -1) {
    ADM_TRACE(kTraceError, "failed to retrieve the recording delay");
    return -1;
  }
  delayMS = delay;
  ADM_TRACE(kTraceStream, "output: delayMS=%u", delayMS);
  return 0;
}

int32_t AudioDeviceModuleImpl::CPULoad(uint16_t& load) const {
  CHECK_INITIALIZED();
  // The caller's value is replaced only after the device has answered.
  uint16_t cpuLoad = 0;
  if (_ptrAudioDevice->CPULoad(cpuLoad) == -1) {
    ADM_TRACE(kTraceError, "failed to retrieve the CPU load");
    return -1;
  }
  load = cpuLoad;
  ADM_TRACE(kTraceStateInfo, "output: load=%u", load);
  return 0;
}

// ---- Raw file recordings -----------------------------------------------------------------

int32_t AudioDeviceModuleImpl::StartOutputFileRecording(const char fileName[kAdmMaxFileNameSize]) {
  CHECK_INITIALIZED();
  // A null name is refused before it reaches the buffer. Unlike a null device name, it does not
  // set _lastError.
  if (fileName == nullptr) {
    return -1;
  }
  return _audioDeviceBuffer.StartOutputFileRecording(fileName);
}

// File recordings belong to the buffer, yet stopping one also needs an initialized module: after
// Terminate this returns -1 without reaching the buffer.
int32_t AudioDeviceModuleImpl::StopOutputFileRecording() {
  CHECK_INITIALIZED();
  return _audioDeviceBuffer.StopOutputFileRecording();
}

int32_t AudioDeviceModuleImpl::StartInputFileRecording(const char fileName[kAdmMaxFileNameSize]) {
  CHECK_INITIALIZED();
  // Same rule as for the output file: null gives -1 and the buffer is not called.
  if (fileName == nullptr) {
    return -1;
  }
  return _audioDeviceBuffer.StartInputFileRecording(fileName);
}

int32_t AudioDeviceModuleImpl::StopInputFileRecording() {
  CHECK_INITIALIZED();
  return _audioDeviceBuffer.StopInputFileRecording();
}

// ---- Native sample rates and the rest ----------------------------------------------------

int32_t AudioDeviceModuleImpl::SetRecordingSampleRate(uint32_t samplesPerSec) {
  CHECK_INITIALIZED();
  // Reduces the device's result to 0 or -1, so any non-zero value counts as failure.
  return _ptrAudioDevice->SetRecordingSampleRate(samplesPerSec) == 0 ? 0 : -1;
}

int32_t AudioDeviceModuleImpl::RecordingSampleRate(uint32_t& samplesPerSec) const {
  CHECK_INITIALIZED();
  // Starts from the caller's value, so the device sees it on entry; the caller's variable is
  // written back only on success.
  uint32_t sampleRate = samplesPerSec;
  if (_ptrAudioDevice->RecordingSampleRate(sampleRate) == -1) {
    ADM_TRACE(kTraceError, "failed to retrieve the sample rate");
    return -1;
  }
  samplesPerSec = sampleRate;
  ADM_TRACE(kTraceStateInfo, "output: samplesPerSec=%u", samplesPerSec);
  return 0;
}

int32_t AudioDeviceModuleImpl::SetPlayoutSampleRate(uint32_t samplesPerSec) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetPlayoutSampleRate(samplesPerSec) == 0 ? 0 : -1;
}

int32_t AudioDeviceModuleImpl::PlayoutSampleRate(uint32_t& samplesPerSec) const {
  CHECK_INITIALIZED();
  // Handled like RecordingSampleRate: the device works on a copy of the caller's value.
  uint32_t sampleRate = samplesPerSec;
  if (_ptrAudioDevice->PlayoutSampleRate(sampleRate) == -1) {
    ADM_TRACE(kTraceError, "failed to retrieve the sample rate");
    return -1;
  }
  samplesPerSec = sampleRate;
  ADM_TRACE(kTraceStateInfo, "output: samplesPerSec=%u", samplesPerSec);
  return 0;
}

int32_t AudioDeviceModuleImpl::ResetAudioDevice() {
  CHECK_INITIALIZED();
  // Only -1 counts as failure here; any other result becomes 0, unlike in the sample rate setters.
  return _ptrAudioDevice->ResetAudioDevice() == -1 ? -1 : 0;
}

int32_t AudioDeviceModuleImpl::SetLoudspeakerStatus(bool enable) {
  CHECK_INITIALIZED();
  return _ptrAudioDevice->SetLoudspeakerStatus(enable) == 0 ? 0 : -1;
}

int32_t AudioDeviceModuleImpl::GetLoudspeakerStatus(bool& enabled) const {
  CHECK_INITIALIZED();
  bool status = enabled;
  // Any non-zero result is a failure and leaves `enabled` unchanged.
  if (_ptrAudioDevice->GetLoudspeakerStatus(status) != 0) {
    return -1;
  }
  enabled = status;
  return 0;
}

int32_t AudioDeviceModuleImpl::EnableBuiltInAEC(bool enable) {
  CHECK_INITIALIZED();
  // The result is passed on as it is, without being reduced to 0 or -1 as in SetLoudspeakerStatus.
  return _ptrAudioDevice->EnableBuiltInAEC(enable);
}

// False can mean that the feature is off or that the module is not initialized.
bool AudioDeviceModuleImpl::BuiltInAECIsEnabled() const {
  CHECK_INITIALIZED_BOOL();
  return _ptrAudioDevice->BuiltInAECIsEnabled();
}

}  // namespace sonavel
