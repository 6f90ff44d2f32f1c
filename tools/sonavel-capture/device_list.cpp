/*
 * Lists the loopback devices of a SonavelInterface, marks the default one, and offers the lookup
 * and failure-printing helpers for this. ListDevices shows the order of calls: InitAndCount brings
 * the facade up, LookUpDevices and DefaultDeviceIndex read from it, and UnInit follows once the
 * rows are printed. The lookup helpers expect an initialised facade and leave it initialised. The
 * list goes to stdout, failures to stderr.
 */
#include "sonavel-capture/device_list.h"
#include "sonavel-capture/module_session.h"

#include <cstdio>

#include "sonavel-capture/result_names.h"

namespace sonavel_capture {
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
  // A count left at 0 or set negative makes the loop run zero times, so the result is an empty
  // list.
  int count = 0;
  capture.GetLoopbackDeviceNum(count);
  std::vector<DeviceName> devices;
  for (int index = 0; index < count; ++index) {
    devices.push_back(LookUpDevice(capture, index));
  }
  return devices;
}

int DefaultDeviceIndex(SonavelInterface& capture) {
  int index = -1;
  capture.GetDefaultLoopbackDevice(index);
  return index;
}

void ReportFailure(const std::string& call, long result, const std::string& detail) {
  std::fprintf(stderr, "sonavel-capture: %s failed: %s%s\n", call.c_str(),
               DescribeResult(result).c_str(), detail.c_str());
}

bool InitAndCount(SonavelInterface& capture, long (SonavelInterface::*countCall)(int&),
                  const char* what, const std::string& backendName, int* count) {
  const long result = capture.Init();
  if (result != kCaptureOk) {
    ReportFailure("Init", result);
    return false;
  }
  *count = 0;
  (capture.*countCall)(*count);
  // Only a negative count is a failure here. Zero passes as success, which lets ListDevices print
  // its header and then a reason for the empty list.
  if (*count < 0) {
    std::fprintf(stderr, "sonavel-capture: the %s audio system could not list its %s\n",
                 backendName.c_str(), what);
    return false;
  }
  return true;
}

int ListDevices(const std::string& backendName) {
  SonavelInterface capture;
  int count = 0;
  if (!InitAndCount(capture, &SonavelInterface::GetLoopbackDeviceNum, "devices", backendName,
                    &count)) {
    return 1;
  }
  const std::vector<DeviceName> devices = LookUpDevices(capture);
  const int defaultIndex = DefaultDeviceIndex(capture);
  std::printf("%d output device%s (backend: %s)%s\n", count, count == 1 ? "" : "s",
              backendName.c_str(), defaultIndex >= 0 ? "; * marks the default" : "");
  for (size_t index = 0; index < devices.size(); ++index) {
    // With a default index of -1 no row gets the star, in step with the header, which then leaves
    // out its legend.
    std::printf("%3zu %c %-40s  %s\n", index, static_cast<int>(index) == defaultIndex ? '*' : ' ',
                devices[index].name.c_str(), devices[index].id.c_str());
  }
  capture.UnInit();
  if (count == 0) {
    const char* why = WhyNoLoopbackDevices();
    // An empty reason prints no line, and an empty list still ends with status 0.
    if (why[0] != '\0') {
      std::printf("%s\n", why);
    }
  }
  return 0;
}

}  // namespace sonavel_capture
