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

namespace sonavel {
namespace platform {

using BYTE = uint8_t;
using UINT = uint32_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using ULONG = uint32_t;
using REFERENCE_TIME = int64_t;  // 100-ns units
using LPWSTR = wchar_t*;

struct GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// ---- Memory handed out by the platform (format records, id strings) ------------------------
void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* memory);

// ---- Formats --------------------------------------------------------------------------------
constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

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
  uint16_t wValidBitsPerSample;
  uint32_t dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)

// ---- Enumerations -----------------------------------------------------------------------------
enum EDataFlow : int32_t { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole : int32_t { eConsole = 0, eMultimedia = 1, eCommunications = 2 };

constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;
constexpr DWORD DEVICE_STATEMASK_ALL = 0xF;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;  // all server contexts
constexpr DWORD STGM_READ = 0x0;

enum AUDCLNT_SHAREMODE : int32_t { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

constexpr DWORD AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
constexpr DWORD AUDCLNT_STREAMFLAGS_NOPERSIST = 0x00080000;

constexpr DWORD AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;
constexpr DWORD AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4;

constexpr DWORD ENDPOINT_HARDWARE_SUPPORT_VOLUME = 0x1;
constexpr DWORD ENDPOINT_HARDWARE_SUPPORT_MUTE = 0x2;
constexpr DWORD ENDPOINT_HARDWARE_SUPPORT_METER = 0x4;

// What Activate and GetService hand out.
enum class InterfaceId : int32_t {
  kAudioClient,
  kAudioEndpointVolume,
  kAudioSessionManager,
  kAudioCaptureClient,
  kAudioRenderClient,
  kAudioClock,
};

enum class ClassId : int32_t { kMMDeviceEnumerator };

// ---- Properties -----------------------------------------------------------------------------
enum class PropertyKey : int32_t { kDeviceFriendlyName, kDeviceDescription };

enum VarType : uint16_t { VT_EMPTY = 0, VT_LPWSTR = 31 };

struct PROPVARIANT {
  VarType vt;
  LPWSTR pwszVal;  // owned (CoTaskMemAlloc) when vt is VT_LPWSTR
};
void PropVariantInit(PROPVARIANT* value);
HRESULT PropVariantClear(PROPVARIANT* value);

// ---- Interfaces -------------------------------------------------------------------------------
class IUnknown {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IPropertyStore : public IUnknown {
 public:
  virtual HRESULT GetValue(PropertyKey key, PROPVARIANT* value) = 0;
};

class IMMDevice : public IUnknown {
 public:
  // Hands out an IAudioClient, IAudioEndpointVolume or IAudioSessionManager in *out.
  virtual HRESULT Activate(InterfaceId iid, DWORD clsCtx, void* activationParams, void** out) = 0;
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  // Id string allocated with CoTaskMemAlloc; the caller frees it with CoTaskMemFree.
  virtual HRESULT GetId(LPWSTR* id) = 0;
  virtual HRESULT GetState(DWORD* state) = 0;
};

class IMMDeviceCollection : public IUnknown {
 public:
  virtual HRESULT GetCount(UINT* count) = 0;
  virtual HRESULT Item(UINT index, IMMDevice** device) = 0;
};

class IMMDeviceEnumerator : public IUnknown {
 public:
  virtual HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                     IMMDeviceCollection** devices) = 0;
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** endpoint) = 0;
  virtual HRESULT GetDevice(const wchar_t* id, IMMDevice** device) = 0;
};

class IAudioClient : public IUnknown {
 public:
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                             REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                             const WAVEFORMATEX* format, const GUID* audioSessionGuid) = 0;
  virtual HRESULT GetBufferSize(UINT32* bufferFrames) = 0;
  virtual HRESULT GetStreamLatency(REFERENCE_TIME* latency) = 0;
  virtual HRESULT GetCurrentPadding(UINT32* paddingFrames) = 0;
  // S_OK: exact support; S_FALSE with *closestMatch (CoTaskMemAlloc) set; or a failure
  // (AUDCLNT_E_UNSUPPORTED_FORMAT) with *closestMatch null.
  virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                    WAVEFORMATEX** closestMatch) = 0;
  // Record allocated with CoTaskMemAlloc (may carry the extensible part).
  virtual HRESULT GetMixFormat(WAVEFORMATEX** deviceFormat) = 0;
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT SetEventHandle(HANDLE eventHandle) = 0;
  // Hands out an IAudioCaptureClient, IAudioRenderClient or IAudioClock in *out.
  virtual HRESULT GetService(InterfaceId iid, void** out) = 0;
};

class IAudioCaptureClient : public IUnknown {
 public:
  // AUDCLNT_S_BUFFER_EMPTY when no packet waits. Positions: device frames and
  // performance-counter time in 100-ns units of the packet's first frame.
  virtual HRESULT GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags, UINT64* devicePosition,
                            UINT64* qpcPosition) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 framesRead) = 0;
  virtual HRESULT GetNextPacketSize(UINT32* framesInNextPacket) = 0;
};

class IAudioRenderClient : public IUnknown {
 public:
  virtual HRESULT GetBuffer(UINT32 framesRequested, BYTE** data) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 framesWritten, DWORD flags) = 0;
};

class IAudioClock : public IUnknown {
 public:
  virtual HRESULT GetFrequency(UINT64* frequency) = 0;
  virtual HRESULT GetPosition(UINT64* position, UINT64* qpcPosition) = 0;
};

class IAudioEndpointVolume : public IUnknown {
 public:
  virtual HRESULT GetChannelCount(UINT* channelCount) = 0;
  virtual HRESULT SetMasterVolumeLevelScalar(float level, const GUID* eventContext) = 0;
  virtual HRESULT GetMasterVolumeLevelScalar(float* level) = 0;
  virtual HRESULT SetMute(bool mute, const GUID* eventContext) = 0;
  virtual HRESULT GetMute(bool* mute) = 0;
  virtual HRESULT GetVolumeStepInfo(UINT* step, UINT* stepCount) = 0;
  virtual HRESULT GetVolumeRange(float* minDb, float* maxDb, float* incrementDb) = 0;
  virtual HRESULT QueryHardwareSupport(DWORD* hardwareSupportMask) = 0;
};

class ISimpleAudioVolume : public IUnknown {
 public:
  virtual HRESULT SetMasterVolume(float level, const GUID* eventContext) = 0;
  virtual HRESULT GetMasterVolume(float* level) = 0;
  virtual HRESULT SetMute(bool mute, const GUID* eventContext) = 0;
  virtual HRESULT GetMute(bool* mute) = 0;
};

class IAudioSessionManager : public IUnknown {
 public:
  virtual HRESULT GetSimpleAudioVolume(const GUID* sessionGuid, bool crossProcess,
                                       ISimpleAudioVolume** volume) = 0;
};

// Creates the device enumerator of the process's audio backend (see backend.h).
HRESULT CoCreateInstance(ClassId clsid, void* outer, DWORD clsCtx, IMMDeviceEnumerator** out);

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
int LiveCoreAudioObjects();   // objects created and not yet destroyed
int LiveCoTaskAllocations();  // CoTaskMemAlloc blocks not yet freed
}  // namespace testing

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_CORE_AUDIO_H_
