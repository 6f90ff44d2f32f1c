// The voice-capture DMO: a DirectX Media Object that records a microphone with the echo of what
// a render endpoint plays removed, and delivers 16 kHz mono 16-bit PCM. It works in source mode:
// it opens the capture endpoint and the render endpoint named by its device-indexes property
// itself, through the Core Audio platform interface, so it runs on any audio backend.
#ifndef SONAVEL_PLATFORM_DMO_DMO_H_
#define SONAVEL_PLATFORM_DMO_DMO_H_

#ifdef _WIN32
#include "platform/dmo/dmo_windows.h"
#else

#include <string>

#include "platform/core_audio/core_audio.h"
#include "platform/dmo/dmo_platform_names.h"

namespace sonavel {
namespace platform {

// ---- Property values ------------------------------------------------------------------------
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---- Media types ------------------------------------------------------------------------------
// {73647561-0000-0010-8000-00AA00389B71}
inline constexpr GUID MEDIATYPE_Audio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000001-0000-0010-8000-00AA00389B71}
inline constexpr GUID MEDIASUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {05589F81-C356-11CE-BF01-00AA0055595A}
inline constexpr GUID FORMAT_WaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

struct DMO_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;  // CoTaskMemAlloc'd; for FORMAT_WaveFormatEx a WAVEFORMATEX
};

// Allocates a format block of formatBytes (zeroed) and clears the rest of the type.
HRESULT MoInitMediaType(DMO_MEDIA_TYPE* type, DWORD formatBytes);
// Frees the format block (and releases pUnk).
HRESULT MoFreeMediaType(DMO_MEDIA_TYPE* type);

// ---- Results and flags (macros, as in the platform's headers) -------------------------------
#define DMO_E_INVALIDSTREAMINDEX ::sonavel::platform::MakeResult(0x80040201u)
#define DMO_E_INVALIDTYPE ::sonavel::platform::MakeResult(0x80040202u)
#define DMO_E_TYPE_NOT_SET ::sonavel::platform::MakeResult(0x80040203u)
#define DMO_E_NOTACCEPTING ::sonavel::platform::MakeResult(0x80040204u)
#define DMO_E_TYPE_NOT_ACCEPTED ::sonavel::platform::MakeResult(0x80040205u)

#define DMO_SET_TYPEF_TEST_ONLY 0x1u
#define DMO_SET_TYPEF_CLEAR 0x2u
#define DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE 0x01000000u

// ---- Interfaces -------------------------------------------------------------------------------
// {59EFF8B9-938C-4A26-82F2-95CB84CDC837}
inline constexpr IID IID_IMediaBuffer = {
    0x59EFF8B9, 0x938C, 0x4A26, {0x82, 0xF2, 0x95, 0xCB, 0x84, 0xCD, 0xC8, 0x37}};
// {D8AD0F58-5494-4102-97C5-EC798E59BCF4}
inline constexpr IID IID_IMediaObject = {
    0xD8AD0F58, 0x5494, 0x4102, {0x97, 0xC5, 0xEC, 0x79, 0x8E, 0x59, 0xBC, 0xF4}};

class IMediaBuffer : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE SetLength(DWORD length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* maxLength) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferAndLength(BYTE** buffer, DWORD* length) = 0;
};

struct DMO_OUTPUT_DATA_BUFFER {
  IMediaBuffer* pBuffer;
  DWORD dwStatus;
  REFERENCE_TIME rtTimestamp;
  REFERENCE_TIME rtTimelength;
};

// The calls of a media object the device makes. QueryInterface also hands out the DMO's
// property store (IID_IPropertyStore).
class IMediaObject : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE SetOutputType(DWORD outputStreamIndex,
                                                  const DMO_MEDIA_TYPE* type, DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE AllocateStreamingResources() = 0;
  virtual HRESULT STDMETHODCALLTYPE FreeStreamingResources() = 0;
  // Fills each record's buffer from its current length up to its maximum; sets
  // DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE in dwStatus when more output is waiting.
  virtual HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD outputBufferCount,
                                                  DMO_OUTPUT_DATA_BUFFER* outputBuffers,
                                                  DWORD* status) = 0;
};

// ---- The voice-capture DMO's properties ---------------------------------------------------------
// {6F52C567-0360-4BD2-9617-CCBF1421C939}, with the property number.
inline constexpr GUID kWmaAecmaFormatId = {
    0x6F52C567, 0x0360, 0x4BD2, {0x96, 0x17, 0xCC, 0xBF, 0x14, 0x21, 0xC9, 0x39}};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_SYSTEM_MODE = {kWmaAecmaFormatId, 2};      // VT_I4
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_DMO_SOURCE_MODE = {kWmaAecmaFormatId, 3};  // VT_BOOL
// VT_I4: (render index << 16) | (capture index & 0xFFFF); an index of -1: the default endpoint.
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_DEVICE_INDEXES = {kWmaAecmaFormatId, 4};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATURE_MODE = {kWmaAecmaFormatId, 5};  // VT_BOOL
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_NS = {kWmaAecmaFormatId, 8};      // VT_I4 0/1
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_AES = {kWmaAecmaFormatId, 10};    // VT_I4 0..2
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_MIC_GAIN_BOUNDER = {kWmaAecmaFormatId, 21};  // BOOL

constexpr LONG SINGLE_CHANNEL_AEC = 0;

namespace testing {

// What a voice-capture DMO has done since its streaming resources were allocated.
struct VoiceCaptureStatistics {
  uint64_t framesOut = 0;               // 10 ms frames produced
  uint64_t framesWithoutReference = 0;  // of them, passed on uncancelled (no reference yet)
  uint64_t framesDropped = 0;           // produced and not fetched in time
  uint64_t referenceResyncs = 0;        // the reference's time line was re-anchored
  double microphoneRatePpm = 0.0;       // the microphone's clock against the reference's
  uint64_t referenceRealignments = 0;   // the reference was found afresh from the time stamps
  uint64_t timeStampStepsIgnored = 0;   // steps of the time stamps that the samples did not take
  // Median cost of a 10 ms frame: the streams' conversion, alignment, drift correction and the
  // canceller (the audio engine's own calls not included); and of the canceller's library calls
  // alone in the same frames.
  double frameMicroseconds = 0.0;
  double cancellerMicroseconds = 0.0;
  // Latency the DMO adds to the microphone beyond its 10 ms frames: the signal's delay through
  // the canceller, the interpolator's look-ahead (input it needs past an output sample), and the
  // longest a complete microphone frame waited for its reference.
  double signalDelayMilliseconds = 0.0;
  double lookAheadMilliseconds = 0.0;
  double longestWaitMilliseconds = 0.0;
  // Median age of a frame's last microphone sample when the frame is made (from the sample's
  // capture time): the look-ahead, the wait for the packet that completes the frame, and the
  // caller's polling interval.
  double frameAgeMilliseconds = 0.0;
  // The microphone's first input left out so that frames end with its packets (under 10 ms).
  double skippedAtStartMilliseconds = 0.0;
};
// Makes a DMO call fail with `result`, `times` calls (-1: always). Calls: "CoCreateInstance",
// "IMediaObject::QueryInterface(IPropertyStore)", "IPropertyStore::SetValue",
// "IMediaObject::SetOutputType", "IMediaObject::AllocateStreamingResources",
// "IMediaObject::FreeStreamingResources", "IMediaObject::ProcessOutput".
void InjectDmoFault(const std::string& operation, HRESULT result, int times = 1);
void ClearDmoFaults();
// Off: the reference is read at its nominal rate from where it was first aligned (for
// measuring what the drift correction is worth). On by default; read at AllocateStreamingResources.
void SetDriftCorrection(bool enabled);
// False when `dmo` is not a voice-capture DMO of this layer.
bool GetVoiceCaptureStatistics(IMediaObject* dmo, VoiceCaptureStatistics* statistics);
}  // namespace testing

}  // namespace platform
}  // namespace sonavel

#endif  // _WIN32
#endif  // SONAVEL_PLATFORM_DMO_DMO_H_
