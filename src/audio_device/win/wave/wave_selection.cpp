// Selection, naming, opening, starting, stopping and closing of the waveform devices, the
// waveform output volume and the capability dumps.
#include <cstring>
#include <cwchar>

#include "audio_device/win/wave/audio_device_wave_win.h"
#include "audio_device/win/wave/wave_open_default.h"
#include "platform/core_audio/core_audio.h"
#include "system/critical_section_wrapper.h"
#include "system/event_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Upper bound, in milliseconds, on how long StartPlayout and StartRecording block their caller
// while waiting for the started event, so 10 seconds each.
constexpr uint32_t kStartTimeoutMs = 10000;
const char kRule[] = "===============================================================";

// Builds the 16-bit PCM description that both directions are opened with. A frame is 2 bytes per
// channel, so stereo gives nBlockAlign 4 and 192000 bytes per second. The 96000 is 2 bytes times
// 48000 frames, so it agrees with nSamplesPerSec only while kSampleRate is 48000; change the two
// together.
WAVEFORMATEX PcmFormat(uint8_t channels) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = AudioDeviceWindowsWave::kSampleRate;
  format.nBlockAlign = static_cast<uint16_t>(channels * 2);
  format.nAvgBytesPerSec = channels * 96000u;
  format.wBitsPerSample = 16;
  format.cbSize = 0;
  return format;
}

// What differs between the output and the input side of the naming.
struct OutputTraits {
  using Caps = WAVEOUTCAPSW;
  using Handle = HWAVEOUT;
  // Valid device indices run from 0 to this count minus 1; the wave mapper is not counted.
  static UINT Count() { return waveOutGetNumDevs(); }
  static MMRESULT GetCaps(UINT_PTR id, Caps* caps) {
    return waveOutGetDevCapsW(id, caps, sizeof(Caps));
  }
  // winmm accepts a device identifier in place of an open handle here, hence the widening to
  // pointer size and the cast. This lets _DeviceName query a device without opening it.
  static MMRESULT Message(UINT id, UINT message, DWORD_PTR p1, DWORD_PTR p2) {
    return waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(id)), message, p1, p2);
  }
  static MMRESULT ErrorText(MMRESULT error, wchar_t* text, UINT size) {
    return waveOutGetErrorTextW(error, text, size);
  }
  // The two zeros are the callback and its instance data, which fits the CALLBACK_NULL opens in
  // this code. The function is also handed by address to OpenDefaultWaveDevice, so its signature
  // has to match what that function takes.
  static MMRESULT Open(Handle* handle, UINT device, const WAVEFORMATEX* format, DWORD flags) {
    return waveOutOpen(handle, device, format, 0, 0, flags);
  }
  // The reverse of Message: an open handle is passed where a device identifier is expected, which
  // winmm allows. It describes the device actually opened, also when the mapper chose it.
  static MMRESULT GetOpenCaps(Handle handle, Caps* caps) {
    return waveOutGetDevCapsW(reinterpret_cast<UINT_PTR>(handle), caps, sizeof(Caps));
  }
  static MMRESULT GetID(Handle handle, UINT* device) { return waveOutGetID(handle, device); }
  static constexpr const char* kSide = "output";
  // Each of these strings is used as a trace format with the MMRESULT as its one argument, so keep
  // exactly one %d in it. kOpenCapsFailed belongs to the query through an open handle, kCapsFailed
  // to the query by index.
  static constexpr const char* kOpenFailed = "waveOutOpen() failed (err=%d)";
  static constexpr const char* kOpenCapsFailed = "waveOutGetDevCaps() failed (err=%d)";
  static constexpr const char* kGetIdFailed = "waveOutGetID() failed (err=%d)";
  static constexpr const char* kCapsFailed = "waveOutGetDevCapsW() failed (err=%d)";
  static constexpr const char* kSizeFailed =
      "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE) failed (err=%d)";
  static constexpr const char* kIdFailed =
      "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEID) failed (err=%d)";
};

// Input counterpart of OutputTraits. The templates below find these members by name, so a member
// they use must exist in both structs with the same shape; only the handle, the capability type
// and the winmm calls differ.
struct InputTraits {
  using Caps = WAVEINCAPSW;
  using Handle = HWAVEIN;
  static UINT Count() { return waveInGetNumDevs(); }
  static MMRESULT GetCaps(UINT_PTR id, Caps* caps) {
    return waveInGetDevCapsW(id, caps, sizeof(Caps));
  }
  static MMRESULT Message(UINT id, UINT message, DWORD_PTR p1, DWORD_PTR p2) {
    return waveInMessage(reinterpret_cast<HWAVEIN>(static_cast<UINT_PTR>(id)), message, p1, p2);
  }
  static MMRESULT ErrorText(MMRESULT error, wchar_t* text, UINT size) {
    return waveInGetErrorTextW(error, text, size);
  }
  static MMRESULT Open(Handle* handle, UINT device, const WAVEFORMATEX* format, DWORD flags) {
    return waveInOpen(handle, device, format, 0, 0, flags);
  }
  static MMRESULT GetOpenCaps(Handle handle, Caps* caps) {
    return waveInGetDevCapsW(reinterpret_cast<UINT_PTR>(handle), caps, sizeof(Caps));
  }
  static MMRESULT GetID(Handle handle, UINT* device) { return waveInGetID(handle, device); }
  static constexpr const char* kSide = "input";
  static constexpr const char* kOpenFailed = "waveInOpen() failed (err=%d)";
  static constexpr const char* kOpenCapsFailed = "waveInGetDevCaps() failed (err=%d)";
  static constexpr const char* kGetIdFailed = "waveInGetID() failed (err=%d)";
  static constexpr const char* kCapsFailed = "waveInGetDevCapsW() failed (err=%d)";
  static constexpr const char* kSizeFailed =
      "waveInMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE) failed (err=%d)";
  static constexpr const char* kIdFailed =
      "waveInMessage(DRV_QUERYFUNCTIONINSTANCEID) failed (err=%d)";
};

// Traces the system's text for an error code at info level, as a companion to the warning or error
// line that carries the number. The text buffer starts zeroed, so a lookup that writes nothing
// leaves just the prefix in the trace.
template <typename Traits>
void TraceErrorDetails(int32_t id, MMRESULT error) {
  wchar_t text[MAXERRORLENGTH] = {};
  Traits::ErrorText(error, text, MAXERRORLENGTH);
  // The prefix takes 15 characters and the text at most MAXERRORLENGTH - 1, so together with the
  // terminator they fit in the 16 extra places.
  wchar_t details[MAXERRORLENGTH + 16] = L"Error details: ";
  std::wcsncat(details, text, MAXERRORLENGTH);
  TraceMessage(kTraceInfo, kTraceAudioDevice, id, "%ls", details);
}

// Wide text to UTF-8 in a 128-byte buffer; false (buffer emptied) when it does not convert.
bool ToUtf8(const wchar_t* text, char* out) {
  // Length -1 makes the conversion include the terminator, so a successful result is a complete C
  // string. The limit is kAdmMaxDeviceNameSize whatever the destination, so the id buffers passed
  // by _DeviceName must be at least that large too. A product name has up to 31 UTF-16 units of at
  // most 3 bytes each, so it needs 94 bytes at the most; a longer instance id may not fit and then
  // yields an empty string.
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, kAdmMaxDeviceNameSize, nullptr, nullptr) ==
      0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// Opens the chosen device: by index, or through the mapper as the default or the default
// communication device (falling back to the default when no communication device takes the
// format); then traces the id and name of what was opened. Null when nothing opened.
template <typename Traits>
typename Traits::Handle OpenChosenDevice(int32_t id, bool byIndex, UINT index,
                                         WindowsDeviceType role, const WAVEFORMATEX& format) {
  typename Traits::Handle handle = nullptr;
  MMRESULT res = MMSYSERR_ERROR;
  if (byIndex) {
    // The query flag asks whether the device takes the format without opening it, which is why no
    // handle is passed. A refusal stays in res, skips the real open and is reported by the shared
    // error branch below.
    res = Traits::Open(nullptr, index, &format, CALLBACK_NULL | WAVE_FORMAT_QUERY);
    if (res == MMSYSERR_NOERROR) {
      res = Traits::Open(&handle, index, &format, CALLBACK_NULL);
      TraceMessage(kTraceInfo, kTraceAudioDevice, id,
                   "opening %s device corresponding to device ID %u", Traits::kSide, index);
    }
  } else {
    // The mapper path does its opening through the Traits::Open pointer and returns the device in
    // handle, so both paths meet below with the same pair of res and handle.
    res = OpenDefaultWaveDevice(id, role, format, Traits::kSide, Traits::Open, handle);
  }
  // The callers see only a null handle, so the error code has to be traced here or it is lost.
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceError, kTraceAudioDevice, id, Traits::kOpenFailed, res);
    TraceErrorDetails<Traits>(id, res);
    return nullptr;
  }

  // From here on the device is open and failures are only warned about, since the queries serve
  // the trace alone. Returning null at this point would leak the open handle. With zeroed caps a
  // failed query leads to an empty product name.
  typename Traits::Caps caps{};
  res = Traits::GetOpenCaps(handle, &caps);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, id, Traits::kOpenCapsFailed, res);
    TraceErrorDetails<Traits>(id, res);
  }
  UINT deviceId = 0;
  res = Traits::GetID(handle, &deviceId);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, id, Traits::kGetIdFailed, res);
    TraceErrorDetails<Traits>(id, res);
  }
  // Left uninitialised because ToUtf8 terminates it on both outcomes: with the converted text, or
  // with an empty string.
  char name[kAdmMaxDeviceNameSize];
  ToUtf8(caps.szPname, name);
  TraceMessage(kTraceInfo, kTraceAudioDevice, id, "utilized device ID : %u", deviceId);
  TraceMessage(kTraceInfo, kTraceAudioDevice, id, "product name       : %s", name);
  return handle;
}

}  // namespace

// Gives the member functions the input error text without naming the traits; TraceWaveOutError
// does the same for output. An error code must go to the side whose call returned it.
void AudioDeviceWindowsWave::TraceWaveInError(MMRESULT error) const {
  TraceErrorDetails<InputTraits>(_id, error);
}

void AudioDeviceWindowsWave::TraceWaveOutError(MMRESULT error) const {
  TraceErrorDetails<OutputTraits>(_id, error);
}

// Asks winmm anew on each call, so the answer follows devices being added or removed. An index
// obtained earlier may therefore name another device later.
int16_t AudioDeviceWindowsWave::PlayoutDeviceCount() {
  return static_cast<int16_t>(waveOutGetNumDevs());
}

int16_t AudioDeviceWindowsWave::RecordingDeviceCount() {
  return static_cast<int16_t>(waveInGetNumDevs());
}

// Records which output device to use; nothing is opened until InitPlayout. The call is refused
// while playout is initialized, because the open device would not follow the new choice.
// StopPlayout lifts that restriction.
int32_t AudioDeviceWindowsWave::SetPlayoutDevice(uint16_t index) {
  if (_playIsInitialized) {
    return -1;
  }
  const UINT count = waveOutGetNumDevs();
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "number of availiable waveform-audio output devices is %u", count);
  if (index > count - 1) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "device index is out of range [0,%u]",
                 count - 1);
    return -1;
  }
  // Written after the checks have passed, so a refused call keeps the earlier choice. With
  // _outputByIndex set, OpenChosenDevice uses the index and ignores _outputDeviceRole;
  // _outputSelected is what InitPlayout demands.
  _outputByIndex = true;
  _outputDeviceIndex = index;
  _outputSelected = true;
  return 0;
}

// Same contract as SetPlayoutDevice, for the input side: refused while recording is initialized,
// and applied by the next InitRecording that opens a device.
int32_t AudioDeviceWindowsWave::SetRecordingDevice(uint16_t index) {
  if (_recIsInitialized) {
    return -1;
  }
  const UINT count = waveInGetNumDevs();
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "number of availiable waveform-audio input devices is %u", count);
  if (index > count - 1) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "device index is out of range [0,%u]",
                 count - 1);
    return -1;
  }
  // _inputByIndex makes OpenChosenDevice ignore _inputDeviceRole, and _inputSelected lets
  // InitRecording proceed.
  _inputByIndex = true;
  _inputDeviceIndex = index;
  _inputSelected = true;
  return 0;
}

// Shared body of PlayoutDeviceName and RecordingDeviceName. The name comes from the device
// capabilities; the id is the driver's instance id string, with the product name as a substitute
// when that string cannot be obtained. A missing id is thus not an error: -1 is returned for bad
// arguments or failed capabilities, and a null id asks for the name alone.
template <typename Traits>
int32_t AudioDeviceWindowsWave::_DeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                            char id[kAdmMaxGuidSize]) {
  // Index -1 (as 16 bits) names device 0.
  const UINT device = index == static_cast<uint16_t>(-1) ? 0 : index;
  const UINT count = Traits::Count();
  // The test for zero devices has to come before count - 1, because the unsigned subtraction would
  // wrap to 4294967295 and let device 0 through.
  if (name == nullptr || count == 0 || device > count - 1) {
    return -1;
  }
  // The array sizes in the parameter list are not enforced by the language, so the caller must
  // supply buffers of the full sizes cleared here. Clearing first means that a later failure
  // returns empty strings and not old content.
  std::memset(name, 0, kAdmMaxDeviceNameSize);
  if (id != nullptr) {
    std::memset(id, 0, kAdmMaxGuidSize);
  }
  typename Traits::Caps caps{};
  MMRESULT res = Traits::GetCaps(device, &caps);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, Traits::kCapsFailed, res);
    return -1;
  }
  // A name that does not convert is traced but not fatal: name is left empty, the id is still
  // looked up and the function returns 0. ToUtf8 makes no further system call after a failed
  // conversion, so GetLastError still belongs to it.
  if (!ToUtf8(caps.szPname, name)) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "WideCharToMultiByte(CP_UTF8) failed with error code %d - 1",
                 static_cast<int>(GetLastError()));
  }
  if (id == nullptr) {
    return 0;
  }
  // The instance id is fetched in two steps: first its size in bytes, then the string itself into
  // a buffer of that size.
  ULONG size = 0;
  res = Traits::Message(device, DRV_QUERYFUNCTIONINSTANCEIDSIZE, reinterpret_cast<DWORD_PTR>(&size),
                        0);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, Traits::kSizeFailed, res);
    TraceErrorDetails<Traits>(_id, res);
    // A driver that does not answer the size query gets its product name as id. Two devices with
    // the same product name then share the same id.
    if (!ToUtf8(caps.szPname, id)) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "WideCharToMultiByte(CP_UTF8) failed with error code %d - 2",
                   static_cast<int>(GetLastError()));
    }
    return 0;
  }
  // At least room for a terminator, whatever size the driver reports.
  const ULONG bytes = size < sizeof(wchar_t) ? sizeof(wchar_t) : size;
  // One wide character more than the driver is told about, and zeroed below, so the string is
  // terminated even if the driver fills its whole share. A reported size of 0 gives bytes 2 and an
  // allocation of 4; a size of 120 gives an allocation of 122.
  auto* instanceId = static_cast<wchar_t*>(CoTaskMemAlloc(bytes + sizeof(wchar_t)));
  if (instanceId == nullptr) {
    ToUtf8(caps.szPname, id);
    return 0;
  }
  std::memset(instanceId, 0, bytes + sizeof(wchar_t));
  // The driver is given bytes and not the allocated size, which keeps the last wide character out
  // of its reach.
  res = Traits::Message(device, DRV_QUERYFUNCTIONINSTANCEID,
                        reinterpret_cast<DWORD_PTR>(instanceId), bytes);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, Traits::kIdFailed, res);
    TraceErrorDetails<Traits>(_id, res);
    if (!ToUtf8(caps.szPname, id)) {
      TraceMessage(kTraceError, kTraceAudioDevice, _id,
                   "WideCharToMultiByte(CP_UTF8) failed with error code %d - 3",
                   static_cast<int>(GetLastError()));
    }
  } else if (!ToUtf8(instanceId, id)) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "WideCharToMultiByte(CP_UTF8) failed with error code %d - 4",
                 static_cast<int>(GetLastError()));
  }
  // Reached after success and after a failed query alike, so the buffer is released on both paths.
  CoTaskMemFree(instanceId);
  return 0;
}

int32_t AudioDeviceWindowsWave::PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize],
                                                  char guid[kAdmMaxGuidSize]) {
  return _DeviceName<OutputTraits>(index, name, guid);
}

int32_t AudioDeviceWindowsWave::RecordingDeviceName(uint16_t index,
                                                    char name[kAdmMaxDeviceNameSize],
                                                    char guid[kAdmMaxGuidSize]) {
  return _DeviceName<InputTraits>(index, name, guid);
}

// Sets the level of the open output device, with 0 as silence and 0xFFFF as full level for each
// side. The lock keeps InitPlayout and StopPlayout from closing or replacing the handle during the
// calls.
int32_t AudioDeviceWindowsWave::SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) {
  CriticalSectionScoped lock(&_deviceLock);
  HWAVEOUT target = _hWaveOut;
  if (target == nullptr) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "no open playout device exists => using default");
  }
  WAVEOUTCAPSW caps{};
  // Without an open device the null handle converts to identifier 0, and the query goes to that
  // device. If the query fails, caps stays zeroed, so the volume test below finds no support and
  // the function returns -1.
  MMRESULT res = waveOutGetDevCapsW(reinterpret_cast<UINT_PTR>(target), &caps, sizeof(caps));
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveOutGetDevCaps() failed (err=%d)", res);
    TraceWaveOutError(res);
  }
  if ((caps.dwSupport & WAVECAPS_VOLUME) == 0) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "device does not support volume control using the Wave API");
    return -1;
  }
  // Not fatal: on a device without separate channel control winmm takes the low word, here the
  // left value, as the single level.
  if ((caps.dwSupport & WAVECAPS_LRVOLUME) == 0) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "device does not support volume control on both channels");
  }
  // The low word carries the left channel and the high word the right one. For example left 0x4000
  // and right 0xFFFF give 0xFFFF4000.
  const DWORD volume = (static_cast<DWORD>(volumeRight) << 16) | volumeLeft;
  res = waveOutSetVolume(target, volume);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "waveOutSetVolume() failed (err=%d)", res);
    TraceWaveOutError(res);
    return -1;
  }
  return 0;
}

// Reads the level back with the same target and capability checks as SetWaveOutVolume. The two
// references are written on success alone, so after -1 they keep what the caller had in them.
int32_t AudioDeviceWindowsWave::WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) const {
  CriticalSectionScoped lock(&_deviceLock);
  HWAVEOUT target = _hWaveOut;
  if (target == nullptr) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "no open playout device exists => using default");
  }
  WAVEOUTCAPSW caps{};
  MMRESULT res = waveOutGetDevCapsW(reinterpret_cast<UINT_PTR>(target), &caps, sizeof(caps));
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveOutGetDevCaps() failed (err=%d)", res);
    TraceWaveOutError(res);
  }
  if ((caps.dwSupport & WAVECAPS_VOLUME) == 0) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id,
                 "device does not support volume control using the Wave API");
    return -1;
  }
  if ((caps.dwSupport & WAVECAPS_LRVOLUME) == 0) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "device does not support volume control on both channels");
  }
  DWORD volume = 0;
  res = waveOutGetVolume(target, &volume);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "waveOutGetVolume() failed (err=%d)", res);
    TraceWaveOutError(res);
    return -1;
  }
  // Undoes the packing of SetWaveOutVolume: 0xFFFF4000 splits into left 0x4000 and right 0xFFFF.
  volumeLeft = static_cast<uint16_t>(volume & 0xFFFF);
  volumeRight = static_cast<uint16_t>(volume >> 16);
  return 0;
}

// ---- Opening ----------------------------------------------------------------------------------

int32_t AudioDeviceWindowsWave::InitPlayout() {
  // Held for the whole setup so that StopPlayout and the volume calls cannot see a half-prepared
  // device. The order of the tests matters: while playing the result is -1, whereas a repeated
  // call before the start returns 0 and changes nothing.
  CriticalSectionScoped lock(&_deviceLock);
  if (_playing || !_outputSelected) {
    return -1;
  }
  if (_playIsInitialized) {
    return 0;
  }
  if (InitSpeaker() == -1) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "InitSpeaker() failed");
  }
  // Serves the trace alone; neither its result nor a failure of InitSpeaker above stops the
  // opening.
  EnumeratePlayoutDevices();

  // A handle still held at this point is closed before a new one is opened, since storing the new
  // handle over it would lose the old one. It is cleared even when closing fails.
  if (_hWaveOut != nullptr) {
    const MMRESULT res = waveOutClose(_hWaveOut);
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveOutClose() failed (err=%d)", res);
      TraceWaveOutError(res);
    }
    _hWaveOut = nullptr;
  }

  const WAVEFORMATEX format = PcmFormat(_playChannels);
  HWAVEOUT hWaveOut = OpenChosenDevice<OutputTraits>(_id, _outputByIndex, _outputDeviceIndex,
                                                     _outputDeviceRole, format);
  // On failure _hWaveOut is null and _playIsInitialized still false, so the caller may select
  // another device and try again.
  if (hWaveOut == nullptr) {
    return -1;
  }

  _hWaveOut = hWaveOut;
  _outFormat = format;

  for (uint32_t n = 0; n < kHeaders; ++n) {
    // From the prepare call until StopPlayout unprepares it, the driver relies on this header and
    // its block, so neither may be moved or freed in between. Header n permanently pairs with
    // block n.
    WAVEHDR& header = _outHeaders[n];
    header = WAVEHDR{};
    header.lpData = reinterpret_cast<LPSTR>(_playBlocks[n]);
    // 960 bytes are 480 samples of 2 bytes, or 10 ms per channel at 48 kHz; stereo gives 1920
    // bytes. kBlockBytes must not be smaller than this, as the driver reads the full length.
    header.dwBufferLength = _playChannels * 960u;
    header.dwFlags = 0;
    header.dwLoops = 0;
    std::memset(_playBlocks[n], 0, kBlockBytes);
    const MMRESULT res = waveOutPrepareHeader(_hWaveOut, &header, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "waveOutPrepareHeader(%d) failed (err=%d)", n, res);
      TraceWaveOutError(res);
    }
    // The flags were zeroed before preparing, so exactly WHDR_PREPARED is expected and another bit
    // also causes the warning. Neither warning ends the setup.
    if (header.dwFlags != WHDR_PREPARED) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "waveOutPrepareHeader(%d) failed (dwFlags != WHDR_PREPARED)", n);
    }
  }

  _playIsInitialized = true;
  _ResetPlayoutState();
  TraceMessage(kTraceInfo, kTraceUtility, _id,
               "initial playout status: _playBufDelay=%d, _minPlayBufDelay=%d", _playBufDelay,
               _minPlayBufDelay);
  return 0;
}

// Follows the steps of InitPlayout for the input side, with one difference: no input header is
// prepared here. StopRecording must therefore cope with headers that were not prepared.
int32_t AudioDeviceWindowsWave::InitRecording() {
  CriticalSectionScoped lock(&_deviceLock);
  if (_recording || !_inputSelected) {
    return -1;
  }
  if (_recIsInitialized) {
    return 0;
  }
  _cpuLoad = 0.0f;
  _playTimeAcc = 0;
  if (InitMicrophone() == -1) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "InitMicrophone() failed");
  }
  EnumerateRecordingDevices();

  if (_hWaveIn != nullptr) {
    const MMRESULT res = waveInClose(_hWaveIn);
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInClose() failed (err=%d)", res);
      TraceWaveInError(res);
    }
    _hWaveIn = nullptr;
  }

  const WAVEFORMATEX format = PcmFormat(_recChannels);
  HWAVEIN hWaveIn = OpenChosenDevice<InputTraits>(_id, _inputByIndex, _inputDeviceIndex,
                                                  _inputDeviceRole, format);
  if (hWaveIn == nullptr) {
    return -1;
  }

  _hWaveIn = hWaveIn;
  _inFormat = format;
  // Set once the handle and format are stored, so a failed open leaves the input uninitialized.
  // The block index and the held count restart at zero to keep a new session from continuing in
  // the blocks of the previous one.
  _recIsInitialized = true;
  _recBlockIndex = 0;
  _recBlocksHeld = 0;
  return 0;
}

// ---- Starting and stopping --------------------------------------------------------------------

int32_t AudioDeviceWindowsWave::StartPlayout() {
  if (!_playIsInitialized) {
    return -1;
  }
  if (_playing) {
    return 0;
  }
  _playStartPending = true;
  if (_playStartedEvent.Wait(kStartTimeoutMs) == WaitTimeout) {
    // The request is withdrawn before the device is closed, so that it does not outlive the
    // timeout. StopPlayout also clears _playIsInitialized, so another attempt has to begin with
    // InitPlayout.
    _playStartPending = false;
    StopPlayout();
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to activate playout");
    return -1;
  }
  // The event alone does not prove success; _playing decides. On this failure the device stays
  // open and initialized, unlike after a timeout.
  if (_playing) {
    return 0;
  }
  TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to activate playing");
  return -1;
}

// Input twin of StartPlayout: raises _recStartPending, waits without the device lock, and trusts
// _recording over the event. A timeout closes the device through StopRecording, after which
// InitRecording is needed again.
int32_t AudioDeviceWindowsWave::StartRecording() {
  if (!_recIsInitialized) {
    return -1;
  }
  if (_recording) {
    return 0;
  }
  _recStartPending = true;
  if (_recStartedEvent.Wait(kStartTimeoutMs) == WaitTimeout) {
    _recStartPending = false;
    StopRecording();
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to activate recording");
    return -1;
  }
  if (_recording) {
    return 0;
  }
  TraceMessage(kTraceError, kTraceAudioDevice, _id, "failed to activate recording");
  return -1;
}

// Closes the output and returns to the state before InitPlayout, keeping the device selection.
// Calling it when nothing is initialized is harmless and returns 0. Failures of the winmm calls
// are traced and the teardown goes on, so the result is still 0.
int32_t AudioDeviceWindowsWave::StopPlayout() {
  CriticalSectionScoped lock(&_deviceLock);
  if (!_playIsInitialized) {
    return 0;
  }
  if (_hWaveOut == nullptr) {
    return -1;
  }
  // The state flags drop before the device is touched, so code that tests them no longer treats
  // the handle as usable while it is being taken down.
  _playIsInitialized = false;
  _playing = false;
  _playStartPending = false;
  _playoutDelayMs = 0;
  _recordingDelayMs = 0;

  // Reset must come first: it hands back the blocks still queued. A queued header cannot be
  // unprepared, and a device with queued blocks refuses to close.
  MMRESULT res = waveOutReset(_hWaveOut);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveOutReset() failed (err=%d)", res);
    TraceWaveOutError(res);
  }
  for (uint32_t n = 0; n < kHeaders; ++n) {
    // Has to happen before the close, because unpreparing needs the open handle.
    res = waveOutUnprepareHeader(_hWaveOut, &_outHeaders[n], sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                   "waveOutUnprepareHeader() failed (err=%d)", res);
      TraceWaveOutError(res);
    }
  }
  res = waveOutClose(_hWaveOut);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveOutClose() failed (err=%d)", res);
    TraceWaveOutError(res);
  }
  _hWaveOut = nullptr;
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "_hWaveOut is now set to NULL");
  return 0;
}

// Closes the input in the same manner as StopPlayout, returning 0 when nothing is initialized and
// carrying on past winmm errors. Headers need more care here because InitRecording does not
// prepare them.
int32_t AudioDeviceWindowsWave::StopRecording() {
  CriticalSectionScoped lock(&_deviceLock);
  if (!_recIsInitialized) {
    return 0;
  }
  if (_hWaveIn == nullptr) {
    return -1;
  }
  // Saved before the flag is cleared, since the header loop below still needs to know whether
  // recording was running.
  const bool wasRecording = _recording;
  _recIsInitialized = false;
  _recording = false;
  _recStartPending = false;

  MMRESULT res = waveInStop(_hWaveIn);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInStop() failed (err=%d)", res);
    TraceWaveInError(res);
  }
  // Stopping may leave empty blocks queued; the reset returns those too, which unpreparing and
  // closing depend on.
  res = waveInReset(_hWaveIn);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInReset() failed (err=%d)", res);
    TraceWaveInError(res);
  }
  if (wasRecording) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "waveInUnprepareHeader() will be performed");
  }
  // Every prepared header is given back, also when a start was cut short before the recording
  // flag was set, so that none stays prepared on a closed device.
  for (uint32_t n = 0; n < kHeaders; ++n) {
    // After a running session each header is unprepared without a look at its flags. Otherwise the
    // flag decides: if a start got as far as preparing two headers, those two are unprepared and
    // the rest skipped.
    if (!wasRecording && (_inHeaders[n].dwFlags & WHDR_PREPARED) == 0) {
      continue;
    }
    res = waveInUnprepareHeader(_hWaveIn, &_inHeaders[n], sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInUnprepareHeader() failed (err=%d)",
                   res);
      TraceWaveInError(res);
    }
  }
  res = waveInClose(_hWaveIn);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInClose() failed (err=%d)", res);
    TraceWaveInError(res);
  }
  _hWaveIn = nullptr;
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "_hWaveIn is now set to NULL");
  return 0;
}

// ---- Capability dumps -------------------------------------------------------------------------

void AudioDeviceWindowsWave::TraceSupportFlags(DWORD dwSupport) const {
  wchar_t text[256];
  std::swprintf(text, 256, L"support flags        : 0x%x ", dwSupport);
  static const struct {
    DWORD bit;
    const wchar_t* name;
  } kFlags[] = {{WAVECAPS_PITCH, L"(PITCH)"},   {WAVECAPS_PLAYBACKRATE, L"(PLAYBACKRATE)"},
                {WAVECAPS_VOLUME, L"(VOLUME)"}, {WAVECAPS_LRVOLUME, L"(LRVOLUME)"},
                {WAVECAPS_SYNC, L"(SYNC)"},     {WAVECAPS_SAMPLEACCURATE, L"(SAMPLEACCURATE)"}};
  for (const auto& flag : kFlags) {
    if ((dwSupport & flag.bit) != 0) {
      // The limit is the room left in the 256 places after keeping one for the terminator, which
      // wcsncat writes in addition to the count it is given.
      std::wcsncat(text, flag.name, 255 - std::wcslen(text));
    }
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%ls", text);
}

// Writes the capabilities of the output devices to the trace and changes no state; InitPlayout
// calls it before opening. The result is 0 even when a query fails.
int32_t AudioDeviceWindowsWave::EnumeratePlayoutDevices() {
  const UINT count = waveOutGetNumDevs();
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s", kRule);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "#output devices: %u", count);
  for (UINT device = 0; device < count; ++device) {
    WAVEOUTCAPSW caps{};
    const MMRESULT res = waveOutGetDevCapsW(device, &caps, sizeof(caps));
    // No skip after a failure: the device is still listed, with an empty name and zeros from the
    // cleared caps, and so also shows as not supporting the formats.
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveOutGetDevCaps() failed (err=%d)",
                   res);
    }
    char name[kAdmMaxDeviceNameSize];
    ToUtf8(caps.szPname, name);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s", kRule);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Device ID %u:", device);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "manufacturer ID      : %u", caps.wMid);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "product ID           : %u", caps.wPid);
    // The high byte is the major and the low byte the minor version, so 0x050A prints as 5.10.
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "version of driver    : %u.%u",
                 (caps.vDriverVersion >> 8) & 0xFF, caps.vDriverVersion & 0xFF);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "product name         : %s", name);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "dwFormats            : 0x%x",
                 static_cast<unsigned>(caps.dwFormats));
    // These two bits match what PcmFormat asks for with two channels and with one. A missing bit
    // is only traced; the open itself decides whether the format is accepted.
    if ((caps.dwFormats & WAVE_FORMAT_48S16) != 0) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "  48kHz,stereo,16bit : SUPPORTED");
    } else {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, " 48kHz,stereo,16bit  : *NOT* SUPPORTED");
    }
    if ((caps.dwFormats & WAVE_FORMAT_48M16) != 0) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "  48kHz,mono,16bit   : SUPPORTED");
    } else {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, " 48kHz,mono,16bit    : *NOT* SUPPORTED");
    }
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "wChannels            : %u", caps.wChannels);
    TraceSupportFlags(caps.dwSupport);
  }
  return 0;
}

// Input version of EnumeratePlayoutDevices, called from InitRecording. It prints no support flags,
// because WAVEINCAPSW has no dwSupport field.
int32_t AudioDeviceWindowsWave::EnumerateRecordingDevices() {
  const UINT count = waveInGetNumDevs();
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s", kRule);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "#input devices: %u", count);
  for (UINT device = 0; device < count; ++device) {
    WAVEINCAPSW caps{};
    const MMRESULT res = waveInGetDevCapsW(device, &caps, sizeof(caps));
    if (res != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInGetDevCaps() failed (err=%d)",
                   res);
    }
    char name[kAdmMaxDeviceNameSize];
    ToUtf8(caps.szPname, name);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s", kRule);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Device ID %u:", device);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "manufacturer ID      : %u", caps.wMid);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "product ID           : %u", caps.wPid);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "version of driver    : %u.%u",
                 (caps.vDriverVersion >> 8) & 0xFF, caps.vDriverVersion & 0xFF);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "product name         : %s", name);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "dwFormats            : 0x%x",
                 static_cast<unsigned>(caps.dwFormats));
    if ((caps.dwFormats & WAVE_FORMAT_48S16) != 0) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "  48kHz,stereo,16bit : SUPPORTED");
    } else {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, " 48kHz,stereo,16bit  : *NOT* SUPPORTED");
    }
    if ((caps.dwFormats & WAVE_FORMAT_48M16) != 0) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "  48kHz,mono,16bit   : SUPPORTED");
    } else {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, " 48kHz,mono,16bit    : *NOT* SUPPORTED");
    }
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "wChannels            : %u", caps.wChannels);
  }
  return 0;
}

}  // namespace sonavel
