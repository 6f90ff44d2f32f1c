// The Core Audio interface on Windows: the system's own declarations, brought into
// sonavel::platform so that the device code reads the same on both platforms, plus our
// CoCreateInstance, which hands out an installed backend's enumerator (tests install the
// simulated engine) and the system's otherwise. Included by core_audio.h only.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_CORE_AUDIO_WINDOWS_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_CORE_AUDIO_WINDOWS_H_

#include "platform/kernel/kernel.h"
// After windows.h (kernel.h), which they rely on.
#include <audioclient.h>
#include <audiopolicy.h>
#include <endpointvolume.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>

namespace sonavel {
namespace platform {

// Types and values.
using ::AUDCLNT_SHAREMODE;
using ::AUDCLNT_SHAREMODE_EXCLUSIVE;
using ::AUDCLNT_SHAREMODE_SHARED;
using ::CLSID;
using ::eAll;
using ::eCapture;
using ::eCommunications;
using ::eConsole;
using ::EDataFlow;
using ::eMultimedia;
using ::eRender;
using ::ERole;
using ::GUID;
using ::IID;
using ::IsEqualGUID;
using ::LPCGUID;
using ::PROPERTYKEY;
using ::PROPVARIANT;
using ::REFERENCE_TIME;
using ::UINT32;
using ::UINT64;
using ::ULONG;
using ::WAVEFORMATEX;
using ::WAVEFORMATEXTENSIBLE;

// Interfaces and their identifiers (defined once, in guids_windows.cpp).
using ::CLSID_MMDeviceEnumerator;
using ::IAudioCaptureClient;
using ::IAudioClient;
using ::IAudioClock;
using ::IAudioEndpointVolume;
using ::IAudioRenderClient;
using ::IAudioSessionManager;
using ::IID_IAudioCaptureClient;
using ::IID_IAudioClient;
using ::IID_IAudioClock;
using ::IID_IAudioEndpointVolume;
using ::IID_IAudioRenderClient;
using ::IID_IAudioSessionManager;
using ::IID_IMMDevice;
using ::IID_IMMDeviceCollection;
using ::IID_IMMDeviceEnumerator;
using ::IID_IPropertyStore;
using ::IID_ISimpleAudioVolume;
using ::IID_IUnknown;
using ::IMMDevice;
using ::IMMDeviceCollection;
using ::IMMDeviceEnumerator;
using ::IPropertyStore;
using ::ISimpleAudioVolume;
using ::IUnknown;
using ::PKEY_Device_DeviceDesc;
using ::PKEY_Device_FriendlyName;

// Memory and properties.
using ::CoTaskMemAlloc;
using ::CoTaskMemFree;
using ::PropVariantClear;

// The installed backend's enumerator when a test installed one (backend.h), else the
// system's CoCreateInstance.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsCtx, REFIID iid, void** out);

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_CORE_AUDIO_WINDOWS_H_
