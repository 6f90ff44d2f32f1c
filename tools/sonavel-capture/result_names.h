// Names of the facade's result codes for error messages.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_RESULT_NAMES_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_RESULT_NAMES_H_

#include <string>

namespace sonavel_capture {

// "kCaptureSetDeviceFailed", or "unknown result" for a value the facade does not define.
const char* ResultName(long result);

// "kCaptureSetDeviceFailed (65537)".
std::string DescribeResult(long result);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_RESULT_NAMES_H_
