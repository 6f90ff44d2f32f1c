// The applications playing, as the facade lists them (--apps).
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_APP_LIST_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_APP_LIST_H_

#include <string>
#include <vector>

#include <sonavel/sonavel.h>

#include "sonavel-capture/app_select.h"

namespace sonavel_capture {

// Every application stream of an initialised facade, in its order; empty when none plays or
// they cannot be listed.
std::vector<ApplicationName> LookUpApplications(SonavelInterface& capture);

// --apps: prints one line per application stream (index, pid, name, device) to stdout. Returns
// the process exit status.
int ListApplications(const std::string& backendName);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_APP_LIST_H_
