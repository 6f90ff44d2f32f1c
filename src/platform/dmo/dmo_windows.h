// The voice-capture DMO on Windows: the system's own declarations, brought into sonavel::platform
// so that the device code reads the same on both platforms. Included by dmo.h only.
#ifndef SONAVEL_PLATFORM_DMO_DMO_WINDOWS_H_
#define SONAVEL_PLATFORM_DMO_DMO_WINDOWS_H_

#include "platform/core_audio/core_audio.h"
// After windows.h (kernel.h), which they rely on.
// mediaobj.h needs nothing of strmif.h, which it includes and which clashes with ksmedia.h (from
// the Core Audio headers) in the cross compiler's headers: its guard keeps it out.
#ifndef __strmif_h__
#define __strmif_h__
#define SONAVEL_SKIPPED_STRMIF
#endif
// clang-format off
#include <mediaobj.h>
// The cross compiler's dmort.h declares C functions without C linkage.
extern "C" {
#include <dmort.h>
}
#include <propsys.h>
// clang-format on
#ifdef SONAVEL_SKIPPED_STRMIF
#undef __strmif_h__
#undef SONAVEL_SKIPPED_STRMIF
#endif

namespace sonavel {
namespace platform {

using ::DMO_MEDIA_TYPE;
using ::DMO_OUTPUT_DATA_BUFFER;
using ::IID_IMediaBuffer;
using ::IID_IMediaObject;
using ::IMediaBuffer;
using ::IMediaObject;
using ::MoFreeMediaType;
using ::MoInitMediaType;
using ::VARIANT_BOOL;
using VarType = ::VARTYPE;
// The system's property store has SetValue itself.
using IDmoPropertyStore = ::IPropertyStore;

// The voice-capture DMO's class, with the system's value (wmcodecdsp.h clashes with the other
// system headers in this set).
inline constexpr CLSID CLSID_CWMAudioAEC = {
    0x745057C7, 0xF353, 0x4F2D, {0xA7, 0xEE, 0x58, 0x43, 0x44, 0x77, 0x73, 0x0E}};

// The media type the device asks for, with the system's values (declared here rather than through
// uuids.h, which clashes with the other system headers in this set).
// {73647561-0000-0010-8000-00AA00389B71}
inline constexpr GUID MEDIATYPE_Audio = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {00000001-0000-0010-8000-00AA00389B71}
inline constexpr GUID MEDIASUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {05589F81-C356-11CE-BF01-00AA0055595A}
inline constexpr GUID FORMAT_WaveFormatEx = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// The voice-capture DMO's properties (not in the cross compiler's headers):
// {6F52C567-0360-4BD2-9617-CCBF1421C939}, with the property number.
inline constexpr GUID kWmaAecmaFormatId = {
    0x6F52C567, 0x0360, 0x4BD2, {0x96, 0x17, 0xCC, 0xBF, 0x14, 0x21, 0xC9, 0x39}};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_SYSTEM_MODE = {kWmaAecmaFormatId, 2};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_DMO_SOURCE_MODE = {kWmaAecmaFormatId, 3};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_DEVICE_INDEXES = {kWmaAecmaFormatId, 4};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATURE_MODE = {kWmaAecmaFormatId, 5};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_NS = {kWmaAecmaFormatId, 8};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_AES = {kWmaAecmaFormatId, 10};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_MIC_GAIN_BOUNDER = {kWmaAecmaFormatId, 21};

constexpr LONG SINGLE_CHANNEL_AEC = 0;

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_DMO_DMO_WINDOWS_H_
