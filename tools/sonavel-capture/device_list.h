// The output (loopback) devices as the facade lists them.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_DEVICE_LIST_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_DEVICE_LIST_H_

#include <string>

#include <sonavel/sonavel.h>

namespace sonavel_capture {

struct DeviceName {
  std::string name;
  std::string id;
};

// The name and id of the index-th device of an initialised facade.
DeviceName LookUpDevice(SonavelInterface& capture, int index);

// --list: prints one line per device (index, name, id) and the backend to stdout. Returns the
// process exit status.
int ListDevices(const std::string& backendName);

// Prints "sonavel-capture: <call> failed: <code name> (<value>)<detail>" to stderr.
void ReportFailure(const std::string& call, long result, const std::string& detail = "");

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_DEVICE_LIST_H_
