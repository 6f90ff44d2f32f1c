// waveOut* and waveIn*: argument checks and dispatch to the open streams.
#include <cstring>

#include "platform/wave/wave.h"
#include "platform/wave/wave_common.h"
#include "platform/wave/wave_devices.h"
#include "platform/wave/wave_stream.h"
#include "platform/wave/wave_volume.h"

namespace sonavel {
namespace platform {

using wave::InjectedFault;
using wave::LookUpStream;
using wave::WaveStream;

namespace {

// Implements the waveform calls as thin entry points over WaveStream, with the same helpers
// serving output and input and an EDataFlow telling them apart. A wave handle is the address of a
// WaveStream: OpenStream hands it out, LookUpStream turns it back into a stream of the expected
// direction, and CloseStream ends it. Calls on a handle go lookup first, then the stream's method,
// with MMSYSERR_INVALHANDLE when the lookup finds nothing. Capabilities, volume, error texts and
// driver messages are delegated to functions that need no stream.
constexpr WORD kManufacturerUnmapped = 0xFFFF;
// The product numbers are how a caller tells output from input in the capabilities. The mixer
// lines report the same values for their target device, so the two files must agree.
constexpr WORD kProductOutput = 1;
constexpr WORD kProductInput = 2;
constexpr MMVERSION kDriverVersion = 0x0100;

// Returns from the enclosing function when a fault is set for that name, so it fits only functions
// that return MMRESULT. It stands first in them, ahead of argument checks and side effects. The
// do/while form makes it a single statement that takes a semicolon.
#define SONAVEL_WAVE_FAULT(name)                 \
  do {                                           \
    if (MMRESULT fault_ = InjectedFault(name)) { \
      return fault_;                             \
    }                                            \
  } while (false)

// A null handle is accepted only with WAVE_FORMAT_QUERY, which asks whether a format would work
// without opening anything. The handle is written only when Open succeeds and also yields a
// stream, so on an error the caller's variable keeps its old value.
MMRESULT OpenStream(EDataFlow flow, void** handle, UINT deviceId, LPCWAVEFORMATEX format,
                    DWORD flags) {
  if (handle == nullptr && (flags & WAVE_FORMAT_QUERY) == 0) {
    return MMSYSERR_INVALPARAM;
  }
  WaveStream* stream = nullptr;
  const MMRESULT result = WaveStream::Open(flow, deviceId, format, flags, &stream);
  if (result == MMSYSERR_NOERROR && stream != nullptr) {
    *handle = stream;
  }
  return result;
}

// Takes the result of LookUpStream, null included, so the close calls need no check of their own.
MMRESULT CloseStream(WaveStream* stream) {
  if (stream == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  // Checked before unregistering, so a refused close leaves the stream registered and usable; the
  // caller can reset it and close again.
  if (stream->HasQueuedHeaders()) {
    return WAVERR_STILLPLAYING;
  }
  // The stream is deleted only after it has been taken out of the registry, so later lookups no
  // longer find the handle. If it was not registered, it is not this call's to delete.
  if (!wave::UnregisterStream(stream)) {
    return MMSYSERR_INVALHANDLE;
  }
  delete stream;
  return MMSYSERR_NOERROR;
}

// Reports a bad handle ahead of a null result pointer when both are wrong.
MMRESULT DeviceId(WaveStream* stream, LPUINT deviceId) {
  if (stream == nullptr) {
    return MMSYSERR_INVALHANDLE;
  }
  if (deviceId == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  *deviceId = stream->DeviceId();
  return MMSYSERR_NOERROR;
}

}  // namespace

// ---- Output ----------------------------------------------------------------------------------

UINT WINAPI waveOutGetNumDevs() {
  return wave::DeviceCount(eRender);
}

MMRESULT WINAPI waveOutGetDevCapsW(UINT_PTR deviceId, LPWAVEOUTCAPSW caps, UINT size) {
  SONAVEL_WAVE_FAULT("waveOutGetDevCapsW");
  // A larger size is accepted, but just the structure known here is cleared and filled.
  if (caps == nullptr || size < sizeof(WAVEOUTCAPSW)) {
    return MMSYSERR_INVALPARAM;
  }
  std::memset(caps, 0, sizeof(*caps));
  caps->wMid = kManufacturerUnmapped;
  caps->wPid = kProductOutput;
  caps->vDriverVersion = kDriverVersion;
  // Fixed for every output device: volume can be set, separately for left and right, and positions
  // are sample accurate.
  caps->dwSupport = WAVECAPS_VOLUME | WAVECAPS_LRVOLUME | WAVECAPS_SAMPLEACCURATE;
  // Supplies the parts that depend on the device, and its result becomes the call's result. The
  // fixed fields above are already written by then, even if it fails.
  return wave::Capabilities(eRender, deviceId, caps->szPname, &caps->dwFormats, &caps->wChannels);
}

// The callback and instance arguments are not used; the flags go on unchanged to WaveStream::Open.
MMRESULT WINAPI waveOutOpen(LPHWAVEOUT waveOut, UINT deviceId, LPCWAVEFORMATEX format,
                            DWORD_PTR /*callback*/, DWORD_PTR /*instance*/, DWORD flags) {
  SONAVEL_WAVE_FAULT("waveOutOpen");
  return OpenStream(eRender, reinterpret_cast<void**>(waveOut), deviceId, format, flags);
}

MMRESULT WINAPI waveOutClose(HWAVEOUT waveOut) {
  SONAVEL_WAVE_FAULT("waveOutClose");
  return CloseStream(LookUpStream(waveOut, eRender));
}

MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT waveOut, LPWAVEHDR header, UINT size) {
  SONAVEL_WAVE_FAULT("waveOutPrepareHeader");
  WaveStream* stream = LookUpStream(waveOut, eRender);
  return stream != nullptr ? stream->Prepare(header, size) : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT waveOut, LPWAVEHDR header, UINT size) {
  SONAVEL_WAVE_FAULT("waveOutUnprepareHeader");
  WaveStream* stream = LookUpStream(waveOut, eRender);
  return stream != nullptr ? stream->Unprepare(header, size) : MMSYSERR_INVALHANDLE;
}

// Output and input share WaveStream::Queue: here the buffer holds data to play, in waveInAddBuffer
// it is space to record into.
MMRESULT WINAPI waveOutWrite(HWAVEOUT waveOut, LPWAVEHDR header, UINT size) {
  SONAVEL_WAVE_FAULT("waveOutWrite");
  WaveStream* stream = LookUpStream(waveOut, eRender);
  return stream != nullptr ? stream->Queue(header, size) : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutReset(HWAVEOUT waveOut) {
  SONAVEL_WAVE_FAULT("waveOutReset");
  WaveStream* stream = LookUpStream(waveOut, eRender);
  return stream != nullptr ? stream->Reset() : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveOutGetPosition(HWAVEOUT waveOut, LPMMTIME time, UINT size) {
  SONAVEL_WAVE_FAULT("waveOutGetPosition");
  WaveStream* stream = LookUpStream(waveOut, eRender);
  return stream != nullptr ? stream->Position(time, size) : MMSYSERR_INVALHANDLE;
}

// The argument is resolved to a device number, not to a stream, so the volume belongs to the
// device and is the same for all handles open on it.
MMRESULT WINAPI waveOutGetVolume(HWAVEOUT waveOut, LPDWORD volume) {
  SONAVEL_WAVE_FAULT("waveOutGetVolume");
  UINT deviceId = 0;
  if (volume == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  if (!wave::ResolveDeviceArgument(eRender, reinterpret_cast<UINT_PTR>(waveOut), &deviceId)) {
    return MMSYSERR_INVALHANDLE;
  }
  *volume = wave::OutputVolume(deviceId);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutSetVolume(HWAVEOUT waveOut, DWORD volume) {
  SONAVEL_WAVE_FAULT("waveOutSetVolume");
  UINT deviceId = 0;
  if (!wave::ResolveDeviceArgument(eRender, reinterpret_cast<UINT_PTR>(waveOut), &deviceId)) {
    return MMSYSERR_INVALHANDLE;
  }
  // The packed value is passed on whole; by the winmm convention the low word is the left channel
  // and the high word the right.
  wave::SetOutputVolume(deviceId, volume);
  return MMSYSERR_NOERROR;
}

// Has no fault hook, so the text of an injected error can still be fetched.
MMRESULT WINAPI waveOutGetErrorTextW(MMRESULT error, LPWSTR text, UINT characters) {
  return wave::ErrorText(error, text, characters);
}

MMRESULT WINAPI waveOutGetID(HWAVEOUT waveOut, LPUINT deviceId) {
  SONAVEL_WAVE_FAULT("waveOutGetID");
  return DeviceId(LookUpStream(waveOut, eRender), deviceId);
}

// The handle is passed on as received, without LookUpStream, so judging it is left to
// DriverMessage.
MMRESULT WINAPI waveOutMessage(HWAVEOUT waveOut, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
  return wave::DriverMessage(eRender, waveOut, message, param1, param2);
}

// ---- Input -----------------------------------------------------------------------------------

UINT WINAPI waveInGetNumDevs() {
  return wave::DeviceCount(eCapture);
}

// Mirrors the output version, except that WAVEINCAPSW has no dwSupport field to fill.
MMRESULT WINAPI waveInGetDevCapsW(UINT_PTR deviceId, LPWAVEINCAPSW caps, UINT size) {
  SONAVEL_WAVE_FAULT("waveInGetDevCapsW");
  if (caps == nullptr || size < sizeof(WAVEINCAPSW)) {
    return MMSYSERR_INVALPARAM;
  }
  std::memset(caps, 0, sizeof(*caps));
  caps->wMid = kManufacturerUnmapped;
  caps->wPid = kProductInput;
  caps->vDriverVersion = kDriverVersion;
  return wave::Capabilities(eCapture, deviceId, caps->szPname, &caps->dwFormats, &caps->wChannels);
}

MMRESULT WINAPI waveInOpen(LPHWAVEIN waveIn, UINT deviceId, LPCWAVEFORMATEX format,
                           DWORD_PTR /*callback*/, DWORD_PTR /*instance*/, DWORD flags) {
  SONAVEL_WAVE_FAULT("waveInOpen");
  return OpenStream(eCapture, reinterpret_cast<void**>(waveIn), deviceId, format, flags);
}

// The same rule as for output applies: with buffers still queued the result is
// WAVERR_STILLPLAYING, and the stream stays open.
MMRESULT WINAPI waveInClose(HWAVEIN waveIn) {
  SONAVEL_WAVE_FAULT("waveInClose");
  return CloseStream(LookUpStream(waveIn, eCapture));
}

MMRESULT WINAPI waveInPrepareHeader(HWAVEIN waveIn, LPWAVEHDR header, UINT size) {
  SONAVEL_WAVE_FAULT("waveInPrepareHeader");
  WaveStream* stream = LookUpStream(waveIn, eCapture);
  return stream != nullptr ? stream->Prepare(header, size) : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveInUnprepareHeader(HWAVEIN waveIn, LPWAVEHDR header, UINT size) {
  SONAVEL_WAVE_FAULT("waveInUnprepareHeader");
  WaveStream* stream = LookUpStream(waveIn, eCapture);
  return stream != nullptr ? stream->Unprepare(header, size) : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveInAddBuffer(HWAVEIN waveIn, LPWAVEHDR header, UINT size) {
  SONAVEL_WAVE_FAULT("waveInAddBuffer");
  WaveStream* stream = LookUpStream(waveIn, eCapture);
  return stream != nullptr ? stream->Queue(header, size) : MMSYSERR_INVALHANDLE;
}

// Input has explicit start and stop calls, which the output side here does not offer. Opening and
// queueing go through the same helpers in both directions.
MMRESULT WINAPI waveInStart(HWAVEIN waveIn) {
  SONAVEL_WAVE_FAULT("waveInStart");
  WaveStream* stream = LookUpStream(waveIn, eCapture);
  return stream != nullptr ? stream->Start() : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveInStop(HWAVEIN waveIn) {
  SONAVEL_WAVE_FAULT("waveInStop");
  WaveStream* stream = LookUpStream(waveIn, eCapture);
  return stream != nullptr ? stream->Stop() : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveInReset(HWAVEIN waveIn) {
  SONAVEL_WAVE_FAULT("waveInReset");
  WaveStream* stream = LookUpStream(waveIn, eCapture);
  return stream != nullptr ? stream->Reset() : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveInGetPosition(HWAVEIN waveIn, LPMMTIME time, UINT size) {
  SONAVEL_WAVE_FAULT("waveInGetPosition");
  WaveStream* stream = LookUpStream(waveIn, eCapture);
  return stream != nullptr ? stream->Position(time, size) : MMSYSERR_INVALHANDLE;
}

MMRESULT WINAPI waveInGetErrorTextW(MMRESULT error, LPWSTR text, UINT characters) {
  return wave::ErrorText(error, text, characters);
}

// Needs an open input handle; unlike the volume calls it does not take a device number in its
// place.
MMRESULT WINAPI waveInGetID(HWAVEIN waveIn, LPUINT deviceId) {
  SONAVEL_WAVE_FAULT("waveInGetID");
  return DeviceId(LookUpStream(waveIn, eCapture), deviceId);
}

MMRESULT WINAPI waveInMessage(HWAVEIN waveIn, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
  return wave::DriverMessage(eCapture, waveIn, message, param1, param2);
}

}  // namespace platform
}  // namespace sonavel
