// The output (loopback) devices as the facade lists them, and which of them is the system's
// default output.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_DEVICE_LIST_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_DEVICE_LIST_H_

#include <string>
#include <vector>

#include <sonavel/sonavel.h>

#include "sonavel-capture/device_select.h"

namespace sonavel_capture {

// The name and id of the index-th device of an initialised facade.
DeviceName LookUpDevice(SonavelInterface& capture, int index);

// Every device of an initialised facade, in index order; empty when it has none or cannot
// count them.
std::vector<DeviceName> LookUpDevices(SonavelInterface& capture);

// The index of the audio system's default output device (the one applications play to) in an
// initialised facade's list, -1 when there is none.
int DefaultDeviceIndex(SonavelInterface& capture);

// --list: prints one line per device (index, default mark, name, id) and the backend to
// stdout. Returns the process exit status.
int ListDevices(const std::string& backendName);

// Initialises `capture` and counts with `countCall` (devices or applications) into *count.
// False, with the failure printed to stderr ("could not list its <what>"), when either fails.
bool InitAndCount(SonavelInterface& capture, long (SonavelInterface::*countCall)(int&),
                  const char* what, const std::string& backendName, int* count);

// Prints "sonavel-capture: <call> failed: <code name> (<value>)<detail>" to stderr.
void ReportFailure(const std::string& call, long result, const std::string& detail = "");

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_DEVICE_LIST_H_
