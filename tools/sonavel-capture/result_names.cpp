/*
 * Turns a result code into text for messages: ResultName matches it against the library's
 * constants, and DescribeResult adds the number, so that codes without a name can still be told
 * apart.
 */
#include "sonavel-capture/result_names.h"

#include <sonavel/sonavel.h>

namespace sonavel_capture {

const char* ResultName(long result) {
  switch (result) {
    case kCaptureOk:
      return "kCaptureOk";
    case kCaptureNotInitialized:
      return "kCaptureNotInitialized";
    case kCaptureNoObject:
      return "kCaptureNoObject";
    case kCaptureDeviceAlreadySet:
      return "kCaptureDeviceAlreadySet";
    case kCaptureModuleCreateFailed:
      return "kCaptureModuleCreateFailed";
    case kCaptureModuleAddRefFailed:
      return "kCaptureModuleAddRefFailed";
    case kCaptureModuleInitFailed:
      return "kCaptureModuleInitFailed";
    case kCaptureSetDeviceFailed:
      return "kCaptureSetDeviceFailed";
    case kCaptureInitLoopbackFailed:
      return "kCaptureInitLoopbackFailed";
    case kCaptureInvalidArgument:
      return "kCaptureInvalidArgument";
    case kCaptureStartStopFailed:
      return "kCaptureStartStopFailed";
    // Keeps the pointer non-null for any value, which DescribeResult needs to build its string.
    default:
      return "unknown result";
  }
}

std::string DescribeResult(long result) {
  return std::string(ResultName(result)) + " (" + std::to_string(result) + ")";
}

}  // namespace sonavel_capture
