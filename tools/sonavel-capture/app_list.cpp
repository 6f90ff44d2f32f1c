/*
 * Reads the facade's list of playing application streams and prints it as a table.
 * ListApplications starts the facade through InitAndCount, takes the streams from
 * LookUpApplications, finds each one's output device by index, and calls UnInit last because those
 * lookups need the facade initialised. A failed start gives exit status 1.
 */
#include "sonavel-capture/app_list.h"

#include <cstdio>

#include "sonavel-capture/device_list.h"

namespace sonavel_capture {

std::vector<ApplicationName> LookUpApplications(SonavelInterface& capture) {
  int count = 0;
  capture.GetLoopbackApplicationNum(count);
  std::vector<ApplicationName> applications;
  for (int index = 0; index < count; ++index) {
    char name[128] = {};
    ApplicationName application;
    capture.LoopbackApplicationName(index, name, application.processId, application.deviceIndex,
                                    nullptr);
    // A name that fills all 128 bytes is cut to 127, so the assignment below finds an end.
    name[sizeof(name) - 1] = '\0';
    application.name = name;
    // Appended even when the name is empty, so a position in the vector stays the facade's stream
    // index.
    applications.push_back(application);
  }
  return applications;
}

int ListApplications(const std::string& backendName) {
  SonavelInterface capture;
  int count = 0;
  if (!InitAndCount(capture, &SonavelInterface::GetLoopbackApplicationNum, "applications",
                    backendName, &count)) {
    return 1;
  }
  const std::vector<ApplicationName> applications = LookUpApplications(capture);
  std::printf("%d application stream%s playing (backend: %s)\n", count, count == 1 ? "" : "s",
              backendName.c_str());
  for (size_t index = 0; index < applications.size(); ++index) {
    const ApplicationName& application = applications[index];
    const DeviceName device = LookUpDevice(capture, application.deviceIndex);
    std::printf("%3zu  pid %-7u %-32s  on %d %s\n", index, application.processId,
                application.name.empty() ? "(no name)" : application.name.c_str(),
                application.deviceIndex, device.name.c_str());
  }
  capture.UnInit();
  return 0;
}

}  // namespace sonavel_capture
