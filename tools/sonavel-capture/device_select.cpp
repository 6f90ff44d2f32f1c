/*
 * Turns the text given for a device into a position in a list of names and ids. ResolveDevice
 * tries the strict readings before the loose ones and stops at the first that decides. A failure
 * writes one line to *error and leaves *index as it was.
 */
#include "sonavel-capture/device_select.h"

#include <algorithm>
#include <cctype>

#include "sonavel-capture/lower_case.h"

namespace sonavel_capture {
namespace {

// At most five digits keeps the value below 100000, so std::stoi cannot overflow. A longer run of
// digits is tried as an id or a name instead.
bool IsIndex(const std::string& text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string Count(size_t count) {
  return std::to_string(count) + (count == 1 ? " device" : " devices");
}

}  // namespace

bool ResolveDevice(const std::string& spec, const std::vector<DeviceName>& devices,
                   int defaultIndex, int* index, std::string* error) {
  const int count = static_cast<int>(devices.size());
  if (count == 0) {
    *error = "there is no output device";
    return false;
  }
  if (spec.empty()) {
    *index = defaultIndex >= 0 && defaultIndex < count ? defaultIndex : 0;
    return true;
  }
  if (IsIndex(spec)) {
    const int wanted = std::stoi(spec);
    // A number out of range fails here and is not tried as a name: with 3 devices, "7" is refused
    // even if a name contains a 7.
    if (wanted >= count) {
      *error = "there is no device " + spec + " (" + Count(devices.size()) + ", see --list)";
      return false;
    }
    *index = wanted;
    return true;
  }
  for (int i = 0; i < count; ++i) {
    if (devices[i].id == spec) {
      *index = i;
      return true;
    }
  }
  const std::string wanted = Lower(spec);
  std::vector<int> exact;
  std::vector<int> partial;
  for (int i = 0; i < count; ++i) {
    const std::string name = Lower(devices[i].name);
    if (name == wanted) {
      exact.push_back(i);
    }
    if (name.find(wanted) != std::string::npos ||
        Lower(devices[i].id).find(wanted) != std::string::npos) {
      partial.push_back(i);
    }
  }
  // A single exact name beats longer names that contain it: with "USB" and "USB Headset", "usb"
  // picks the first. Two devices of the same name are both in partial as well, so they are
  // reported as ambiguous.
  const std::vector<int>& matches = exact.size() == 1 ? exact : partial;
  if (matches.size() == 1) {
    *index = matches[0];
    return true;
  }
  if (matches.empty()) {
    *error = "no output device matches '" + spec + "' (see --list)";
    return false;
  }
  *error = "'" + spec + "' matches " + Count(matches.size()) + ":";
  for (size_t m = 0; m < matches.size(); ++m) {
    *error += (m == 0 ? " " : ", ") + std::to_string(matches[m]) + " \"" +
              devices[static_cast<size_t>(matches[m])].name + "\"";
  }
  *error += "; name one by index or id";
  return false;
}

}  // namespace sonavel_capture
