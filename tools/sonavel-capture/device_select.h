// Which output device --device names: an index, an id, or a part of a name that only one device
// has.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_DEVICE_SELECT_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_DEVICE_SELECT_H_

#include <string>
#include <vector>

namespace sonavel_capture {

struct DeviceName {
  std::string name;
  std::string id;
};

// The index in `devices` that `spec` names, in this order: empty (the default device,
// defaultIndex, or the first device when no default is known), a decimal index, an exact id,
// an exact name, a part of one name or id (letter case ignored). False with one line in *error
// when it names none or, for a part, several (the line lists them).
bool ResolveDevice(const std::string& spec, const std::vector<DeviceName>& devices,
                   int defaultIndex, int* index, std::string* error);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_DEVICE_SELECT_H_
