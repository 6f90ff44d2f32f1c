// The Core Audio platform interface: endpoint enumeration, endpoint properties, shared-mode
// audio clients (loopback, capture, render), capture and render clients, the audio clock and
// the volume controls. Objects are reference counted; a backend (simulated engine, PulseAudio)
// implements them and CoCreateInstance hands out the chosen backend's enumerator.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_CORE_AUDIO_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_CORE_AUDIO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/core_audio/result_codes.h"
#include "platform/kernel/kernel.h"

#ifdef _WIN32
#include "platform/core_audio/core_audio_windows.h"
#else

namespace sonavel {
namespace platform {

using BYTE = uint8_t;
using UINT = uint32_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using ULONG = uint32_t;
using WORD = uint16_t;
using REFERENCE_TIME = int64_t;  // 100-ns units
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;

// Interface methods use the platform's calling convention (empty here).
#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCGUID = const GUID*;

constexpr bool IsEqualGUID(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
    return false;
  }
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) {
      return false;
    }
  }
  return true;
}
constexpr bool IsEqualIID(REFIID a, REFIID b) {
  return IsEqualGUID(a, b);
}
constexpr bool operator==(const GUID& a, const GUID& b) {
  return IsEqualGUID(a, b);
}
constexpr bool operator!=(const GUID& a, const GUID& b) {
  return !IsEqualGUID(a, b);
}

// The interface and class ids, with the platform's values.
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMDeviceCollection = {
    0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
inline constexpr IID IID_IMMDevice = {
    0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr IID IID_IPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
inline constexpr IID IID_IAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr IID IID_IAudioCaptureClient = {
    0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
inline constexpr IID IID_IAudioRenderClient = {
    0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
inline constexpr IID IID_IAudioClock = {
    0xCD63314F, 0x3FBA, 0x4A1B, {0x81, 0x2C, 0xEF, 0x96, 0x35, 0x87, 0x28, 0xE7}};
inline constexpr IID IID_IAudioEndpointVolume = {
    0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};
inline constexpr IID IID_IAudioSessionManager = {
    0xBFA971F1, 0x4D5E, 0x40BB, {0x93, 0x5E, 0x96, 0x70, 0x39, 0xBF, 0xBE, 0xE4}};
inline constexpr IID IID_ISimpleAudioVolume = {
    0x87CE5498, 0x68D6, 0x44E5, {0x92, 0x15, 0x6D, 0xA4, 0x7E, 0xF8, 0x83, 0xD8}};
inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};

// ---- Memory handed out by the platform (format records, id strings) ------------------------
void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* memory);

// ---- Formats --------------------------------------------------------------------------------
#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_IEEE_FLOAT 3
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;  // bytes of extension that follow
};
// Extension used by mix formats (cbSize 22).
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    uint16_t wValidBitsPerSample;
    uint16_t wSamplesPerBlock;
    uint16_t wReserved;
  } Samples;
  uint32_t dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)

// ---- Enumerations -----------------------------------------------------------------------------
enum EDataFlow : int32_t { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : int32_t { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

#define DEVICE_STATE_ACTIVE 0x1
#define DEVICE_STATE_DISABLED 0x2
#define DEVICE_STATE_NOTPRESENT 0x4
#define DEVICE_STATE_UNPLUGGED 0x8
#define DEVICE_STATEMASK_ALL 0xF

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_ALL 0x17  // all server contexts
#define STGM_READ 0x0

enum AUDCLNT_SHAREMODE : int32_t { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

#define AUDCLNT_STREAMFLAGS_LOOPBACK 0x00020000
#define AUDCLNT_STREAMFLAGS_EVENTCALLBACK 0x00040000
#define AUDCLNT_STREAMFLAGS_NOPERSIST 0x00080000
// The engine converts a PCM stream to and from its mix format (rate and channels).
#define AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY 0x08000000
#define AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM 0x80000000

#define AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY 0x1
#define AUDCLNT_BUFFERFLAGS_SILENT 0x2
#define AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR 0x4

#define ENDPOINT_HARDWARE_SUPPORT_VOLUME 0x1
#define ENDPOINT_HARDWARE_SUPPORT_MUTE 0x2
#define ENDPOINT_HARDWARE_SUPPORT_METER 0x4

// ---- Properties -----------------------------------------------------------------------------
struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;
constexpr bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
  return a.fmtid == b.fmtid && a.pid == b.pid;
}
inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
inline constexpr PROPERTYKEY PKEY_Device_DeviceDesc = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};

enum VarType : uint16_t { VT_EMPTY = 0, VT_I4 = 3, VT_BOOL = 11, VT_LPWSTR = 31 };

struct PROPVARIANT {
  VarType vt;
  LPWSTR pwszVal;   // owned (CoTaskMemAlloc) when vt is VT_LPWSTR
  int32_t lVal;     // VT_I4
  int16_t boolVal;  // VT_BOOL: -1 true, 0 false
};
void PropVariantInit(PROPVARIANT* value);
HRESULT PropVariantClear(PROPVARIANT* value);

// ---- Interfaces -------------------------------------------------------------------------------
class IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IPropertyStore : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
};

class IMMDevice : public IUnknown {
 public:
  // Hands out an IAudioClient, IAudioEndpointVolume or IAudioSessionManager in *out.
  virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD clsCtx,
                                             PROPVARIANT* activationParams, void** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  // Id string allocated with CoTaskMemAlloc; the caller frees it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* state) = 0;
};

class IMMDeviceCollection : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) = 0;
};

class IMMDeviceEnumerator : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                                       IMMDeviceCollection** devices) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role,
                                                            IMMDevice** endpoint) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) = 0;
};

class IAudioClient : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                               REFERENCE_TIME bufferDuration,
                                               REFERENCE_TIME periodicity,
                                               const WAVEFORMATEX* format,
                                               LPCGUID audioSessionGuid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrames) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrames) = 0;
  // S_OK: exact support; S_FALSE with *closestMatch (CoTaskMemAlloc) set; or a failure
  // (AUDCLNT_E_UNSUPPORTED_FORMAT) with *closestMatch null.
  virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                                      const WAVEFORMATEX* format,
                                                      WAVEFORMATEX** closestMatch) = 0;
  // Record allocated with CoTaskMemAlloc (may carry the extensible part).
  virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                                    REFERENCE_TIME* minimumPeriod) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start() = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
  // Hands out an IAudioCaptureClient, IAudioRenderClient or IAudioClock in *out.
  virtual HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) = 0;
};

class IAudioCaptureClient : public IUnknown {
 public:
  // AUDCLNT_S_BUFFER_EMPTY when no packet waits. Positions: device frames and
  // performance-counter time in 100-ns units of the packet's first frame.
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                              UINT64* devicePosition, UINT64* qpcPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) = 0;
};

class IAudioRenderClient : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 framesRequested, BYTE** data) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesWritten, DWORD flags) = 0;
};

class IAudioClock : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetFrequency(UINT64* frequency) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPosition(UINT64* position, UINT64* qpcPosition) = 0;
};

class IAudioEndpointVolume : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* channelCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float level,
                                                               LPCGUID eventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* level) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID eventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT* step, UINT* stepCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVolumeRange(float* minDb, float* maxDb,
                                                   float* incrementDb) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* hardwareSupportMask) = 0;
};

class ISimpleAudioVolume : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID eventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID eventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) = 0;
};

class IAudioSessionManager : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID sessionGuid, DWORD crossProcess,
                                                         ISimpleAudioVolume** volume) = 0;
};

// Creates the device enumerator of the process's audio backend (see backend.h).
// Hands out the enumerator as IMMDeviceEnumerator (iid) in *out.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsCtx, REFIID iid, void** out);
// The voice-capture DMO's class, which CoCreateInstance makes with the DMO layer's
// CreateVoiceCaptureDmo (platform/dmo).
inline constexpr CLSID CLSID_CWMAudioAEC = {
    0x745057C7, 0xF353, 0x4F2D, {0xA7, 0xEE, 0x58, 0x43, 0x44, 0x77, 0x73, 0x0E}};
HRESULT CreateVoiceCaptureDmo(IUnknown* outer, REFIID iid, void** object);

}  // namespace platform
}  // namespace sonavel

#endif  // _WIN32

namespace sonavel {
namespace platform {

// Base for backend objects: thread-safe reference count starting at 1, and a process-wide
// count of live objects that tests read.
class RefCountedObject {
 public:
  RefCountedObject();
  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;

 protected:
  virtual ~RefCountedObject();
  ULONG AddRefImpl();
  ULONG ReleaseImpl();  // deletes this at zero

 private:
  std::atomic<ULONG> refs_;
};

namespace testing {
int LiveCoreAudioObjects();  // objects created and not yet destroyed
// CoTaskMemAlloc blocks not yet freed (on Windows: of those allocated since the first call,
// counted by a malloc spy that call registers).
int LiveCoTaskAllocations();
}  // namespace testing

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_CORE_AUDIO_H_
