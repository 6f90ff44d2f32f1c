// Modules loaded into the private server for one test (pactl), and the module's device indexes
// of the server's sinks and sources.
#ifndef SONAVEL_TESTS_E2E_PULSE_SERVER_MODULE_H_
#define SONAVEL_TESTS_E2E_PULSE_SERVER_MODULE_H_

#include <algorithm>
#include <cctype>
#include <string>

#include "audio_device/audio_device_defines.h"
#include "audio_device/audio_device_module.h"
#include "support/eventually.h"
#include "unit/platform/pulse/pulse_test_support.h"

namespace sonavel::test::pulse {

// `pactl load-module <arguments>`; unloaded by the destructor. loaded() is false when the
// server refused it.
class ServerModule {
 public:
  explicit ServerModule(const std::string& arguments) {
    index_ = Shell("pactl load-module " + arguments);
    while (!index_.empty() && std::isspace(static_cast<unsigned char>(index_.back()))) {
      index_.pop_back();
    }
    if (index_.empty() ||
        !std::all_of(index_.begin(), index_.end(), [](char c) { return std::isdigit(c); })) {
      index_.clear();
    }
  }
  ~ServerModule() {
    if (loaded()) {
      Shell("pactl unload-module " + index_);
    }
  }
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;
  bool loaded() const { return !index_.empty(); }

 private:
  std::string index_;
};

// True once the server lists a sink or source (`what`: "sinks" or "sources") of that name: some
// servers load a module first and add its devices a moment later.
inline bool ServerLists(const std::string& what, const std::string& name) {
  return Eventually(
      [&] {
        const std::vector<std::string> names = PactlNames(what);
        return std::find(names.begin(), names.end(), name) != names.end();
      },
      10000);
}

// The module's index of the playout (or recording) device whose id is `id`; -1 when absent.
inline int ModuleDeviceIndex(AudioDeviceModule& module, bool playout, const std::string& id) {
  const int16_t count = playout ? module.PlayoutDeviceCount() : module.RecordingDeviceCount();
  for (int16_t i = 0; i < count; ++i) {
    char name[kAdmMaxDeviceNameSize] = "";
    char guid[kAdmMaxGuidSize] = "";
    const int32_t result = playout
                               ? module.PlayoutDeviceName(static_cast<uint16_t>(i), name, guid)
                               : module.RecordingDeviceName(static_cast<uint16_t>(i), name, guid);
    if (result == 0 && id == guid) {
      return i;
    }
  }
  return -1;
}

}  // namespace sonavel::test::pulse

#endif  // SONAVEL_TESTS_E2E_PULSE_SERVER_MODULE_H_
