// Whether two of the tool's paths lead to one file, whatever their spelling (relative,
// absolute, through links). "-" stands for standard output.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_FILE_IDENTITY_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_FILE_IDENTITY_H_

#include <string>

namespace sonavel_capture {

// True when both exist and are one regular file. Devices such as /dev/null may be shared.
bool SameRegularFile(const std::string& a, const std::string& b);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_FILE_IDENTITY_H_
