/*
 * Answers questions about output and input devices by listing the active endpoints afresh on each
 * request, with a device id being an index into that list. ResolveDeviceArgument turns a handle,
 * the mapper or an id into such an index, and Capabilities and DriverMessage both start from it.
 * No list is kept between calls, so an id can go stale when endpoints change.
 */
#include "platform/wave/wave_devices.h"

#include <cwchar>
#include <string>
#include <vector>

#include "platform/wave/endpoint_access.h"
#include "platform/wave/wave_common.h"
#include "platform/wave/wave_stream.h"

namespace sonavel {
namespace platform {
namespace wave {
namespace {

bool RateSupported(IAudioClient* client, uint32_t rate, uint16_t channels) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<uint16_t>(channels * 2);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  WAVEFORMATEX* closest = nullptr;
  const HRESULT hr = client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &format, &closest);
  CoTaskMemFree(closest);
  // S_FALSE is a success code meaning that only a similar format is available, so testing with
  // SUCCEEDED would report rates the device does not take as they are.
  return hr == S_OK;
}

}  // namespace

UINT DeviceCount(EDataFlow flow) {
  std::vector<EndpointInfo> endpoints;
  ListActiveEndpoints(flow, &endpoints);
  return static_cast<UINT>(endpoints.size());
}

bool ResolveDeviceArgument(EDataFlow flow, UINT_PTR argument, UINT* deviceId) {
  // The handle lookup comes first and compares addresses only, so a plain id can be passed to it.
  // A handle of the other flow is not matched and is then treated as an id.
  if (WaveStream* stream = LookUpStream(reinterpret_cast<const void*>(argument), flow)) {
    *deviceId = stream->DeviceId();
    return true;
  }
  // WAVE_MAPPER is a 32-bit -1; where UINT_PTR has 64 bits, a sign-extended -1 is a different
  // value, so both are accepted.
  if (argument == WAVE_MAPPER || argument == static_cast<UINT_PTR>(-1)) {
    int index = 0;
    if (!DefaultEndpointIndex(flow, eConsole, &index)) {
      return false;
    }
    *deviceId = static_cast<UINT>(index);
    return true;
  }
  if (argument >= DeviceCount(flow)) {
    return false;
  }
  *deviceId = static_cast<UINT>(argument);
  return true;
}

MMRESULT Capabilities(EDataFlow flow, UINT_PTR argument, WCHAR (&name)[MAXPNAMELEN], DWORD* formats,
                      WORD* channels) {
  UINT deviceId = 0;
  if (!ResolveDeviceArgument(flow, argument, &deviceId)) {
    return MMSYSERR_BADDEVICEID;
  }
  std::vector<EndpointInfo> endpoints;
  ListActiveEndpoints(flow, &endpoints);
  // The list was read again after the id was resolved and may be shorter by now; a handle's id was
  // not checked against it at all.
  if (deviceId >= endpoints.size()) {
    return MMSYSERR_BADDEVICEID;
  }
  std::wcsncpy(name, endpoints[deviceId].name.c_str(), MAXPNAMELEN - 1);
  name[MAXPNAMELEN - 1] = L'\0';
  *formats = 0;
  *channels = 2;
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  // A device that cannot be opened here still returns its name and MMSYSERR_NOERROR, with formats
  // left at 0.
  if (SUCCEEDED(OpenEndpoint(flow, static_cast<int>(deviceId), eConsole, &device)) &&
      SUCCEEDED(ActivateAudioClient(device, &client)) && client != nullptr) {
    // Either channel count opens (the device maps channels), so a rate is all or nothing.
    if (RateSupported(client, 48000, 2) || RateSupported(client, 48000, 1)) {
      *formats |= WAVE_FORMAT_48M16 | WAVE_FORMAT_48S16;
    }
    if (RateSupported(client, 44100, 2) || RateSupported(client, 44100, 1)) {
      *formats |= WAVE_FORMAT_44M16 | WAVE_FORMAT_44S16;
    }
  }
  ReleaseAndClear(&client);
  ReleaseAndClear(&device);
  return MMSYSERR_NOERROR;
}

MMRESULT DriverMessage(EDataFlow flow, const void* handle, UINT message, DWORD_PTR param1,
                       DWORD_PTR param2) {
  const char* prefix = flow == eRender ? "waveOutMessage" : "waveInMessage";
  if (message == DRV_QUERYFUNCTIONINSTANCEIDSIZE || message == DRV_QUERYFUNCTIONINSTANCEID) {
    const std::string name = std::string(prefix) + (message == DRV_QUERYFUNCTIONINSTANCEIDSIZE
                                                        ? "(DRV_QUERYFUNCTIONINSTANCEIDSIZE)"
                                                        : "(DRV_QUERYFUNCTIONINSTANCEID)");
    // Faults for these messages are keyed by call and message, such as
    // "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEID)", and are returned before the device is
    // checked.
    if (MMRESULT fault = InjectedFault(name.c_str())) {
      return fault;
    }
  }
  // The handle argument carries a device id when it is not an open handle.
  UINT deviceId = 0;
  if (!ResolveDeviceArgument(flow, reinterpret_cast<UINT_PTR>(handle), &deviceId)) {
    return MMSYSERR_BADDEVICEID;
  }
  std::vector<EndpointInfo> endpoints;
  ListActiveEndpoints(flow, &endpoints);
  if (deviceId >= endpoints.size()) {
    return MMSYSERR_BADDEVICEID;
  }
  const std::wstring& id = endpoints[deviceId].id;
  // The size is in bytes and includes the terminator: a 10-character id needs 11 * sizeof(WCHAR).
  // Both messages use this value, so a buffer of the reported size is large enough for the same
  // id.
  const DWORD bytes = static_cast<DWORD>((id.size() + 1) * sizeof(WCHAR));
  switch (message) {
    case DRV_QUERYFUNCTIONINSTANCEIDSIZE:
      if (param1 == 0) {
        return MMSYSERR_INVALPARAM;
      }
      *reinterpret_cast<ULONG*>(param1) = bytes;
      return MMSYSERR_NOERROR;
    case DRV_QUERYFUNCTIONINSTANCEID:
      if (param1 == 0) {
        return MMSYSERR_INVALPARAM;
      }
      if (param2 < bytes) {
        return MMSYSERR_MOREDATA;
      }
      std::wmemcpy(reinterpret_cast<WCHAR*>(param1), id.c_str(), id.size() + 1);
      return MMSYSERR_NOERROR;
    default:
      return MMSYSERR_NOTSUPPORTED;
  }
}

}  // namespace wave
}  // namespace platform
}  // namespace sonavel
