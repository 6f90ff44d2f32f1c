// Which playing application --app names: a process id or a name.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_APP_SELECT_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_APP_SELECT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sonavel_capture {

struct ApplicationName {
  std::string name;
  uint32_t processId = 0;
  int deviceIndex = -1;
};

// The index in `applications` that `spec` names, in this order: a decimal process id of one of
// them, an exact name, a part of one name (letter case ignored). An application with several
// streams is the same application: its first stream is taken. False with one line in *error
// when it names none or several applications (the line lists them).
bool ResolveApplication(const std::string& spec, const std::vector<ApplicationName>& applications,
                        int* index, std::string* error);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_APP_SELECT_H_
