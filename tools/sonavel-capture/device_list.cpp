#include "sonavel-capture/device_list.h"

#include <cstdio>

#include "platform/core_audio/backend.h"
#include "platform/kernel/kernel.h"
#include "sonavel-capture/result_names.h"

namespace sonavel_capture {
namespace {

namespace platform = sonavel::platform;

// The id of the backend's default render endpoint for the console role, the device
// applications play to; empty when there is none.
std::string DefaultOutputId() {
  platform::IMMDeviceEnumerator* enumerator = nullptr;
  if (platform::CurrentAudioBackend()->CreateDeviceEnumerator(&enumerator) != platform::S_OK ||
      enumerator == nullptr) {
    return std::string();
  }
  std::string id;
  platform::IMMDevice* device = nullptr;
  if (enumerator->GetDefaultAudioEndpoint(platform::eRender, platform::eConsole, &device) ==
          platform::S_OK &&
      device != nullptr) {
    platform::LPWSTR wide = nullptr;
    if (device->GetId(&wide) == platform::S_OK && wide != nullptr) {
      char utf8[512] = {};
      if (platform::WideCharToMultiByte(wide, -1, utf8, sizeof(utf8)) > 0) {
        id = utf8;
      }
      platform::CoTaskMemFree(wide);
    }
    platform::SafeRelease(&device);
  }
  platform::SafeRelease(&enumerator);
  return id;
}

}  // namespace

DeviceName LookUpDevice(SonavelInterface& capture, int index) {
  char name[128] = {};
  char id[128] = {};
  capture.LoopbackDeviceName(index, name, id);
  // The buffers stay zeroed when the lookup failed; keep the strings bounded either way.
  name[sizeof(name) - 1] = '\0';
  id[sizeof(id) - 1] = '\0';
  return DeviceName{name, id};
}

std::vector<DeviceName> LookUpDevices(SonavelInterface& capture) {
  int count = 0;
  capture.GetLoopbackDeviceNum(count);
  std::vector<DeviceName> devices;
  for (int index = 0; index < count; ++index) {
    devices.push_back(LookUpDevice(capture, index));
  }
  return devices;
}

int DefaultDeviceIndex(const std::vector<DeviceName>& devices) {
  const std::string id = DefaultOutputId();
  for (size_t index = 0; index < devices.size() && !id.empty(); ++index) {
    if (devices[index].id == id) {
      return static_cast<int>(index);
    }
  }
  return -1;
}

void ReportFailure(const std::string& call, long result, const std::string& detail) {
  std::fprintf(stderr, "sonavel-capture: %s failed: %s%s\n", call.c_str(),
               DescribeResult(result).c_str(), detail.c_str());
}

int ListDevices(const std::string& backendName) {
  SonavelInterface capture;
  const long result = capture.Init();
  if (result != kCaptureOk) {
    ReportFailure("Init", result);
    return 1;
  }
  int count = 0;
  capture.GetLoopbackDeviceNum(count);
  if (count < 0) {
    std::fprintf(stderr, "sonavel-capture: the %s audio system could not list its devices\n",
                 backendName.c_str());
    return 1;
  }
  const std::vector<DeviceName> devices = LookUpDevices(capture);
  const int defaultIndex = DefaultDeviceIndex(devices);
  std::printf("%d output device%s (backend: %s)%s\n", count, count == 1 ? "" : "s",
              backendName.c_str(), defaultIndex >= 0 ? "; * marks the default" : "");
  for (size_t index = 0; index < devices.size(); ++index) {
    std::printf("%3zu %c %-40s  %s\n", index, static_cast<int>(index) == defaultIndex ? '*' : ' ',
                devices[index].name.c_str(), devices[index].id.c_str());
  }
  capture.UnInit();
  return 0;
}

}  // namespace sonavel_capture
