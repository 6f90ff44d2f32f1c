// sonavel_c.h compiled as C++, next to the C++ header: no clash of names, the same result codes,
// and the C functions callable from C++.
#include <sonavel/sonavel.h>
#include <sonavel/sonavel_c.h>

#include <cstdio>
#include <cstring>

static_assert(SONAVEL_SET_DEVICE_FAILED == kCaptureSetDeviceFailed, "codes differ");
static_assert(SONAVEL_INVALID_ARGUMENT == kCaptureInvalidArgument, "codes differ");
static_assert(SONAVEL_FORKED_PROCESS == kCaptureForkedProcess, "codes differ");
// The initialisers compile as C++ too.
static const sonavel_options kOptions = SONAVEL_OPTIONS_INIT;
static const sonavel_clock_status kClock = SONAVEL_CLOCK_STATUS_INIT;
static_assert(sizeof kClock == 40, "the clock record is four 8-byte fields after its size");

int main() {
  sonavel_capture* capture = sonavel_create();
  sonavel_status status = SONAVEL_STATUS_INIT;
  const bool passed = capture != nullptr && sonavel_start(capture) == SONAVEL_NOT_INITIALIZED &&
                      sonavel_set_options(capture, &kOptions) == SONAVEL_NOT_INITIALIZED &&
                      sonavel_get_status(capture, &status) == SONAVEL_NOT_INITIALIZED &&
                      std::strcmp(sonavel_result_name(kCaptureNoObject), "kCaptureNoObject") == 0;
  sonavel_destroy(capture);
  if (!passed) {
    std::fprintf(stderr, "the C interface misbehaves when called from C++\n");
    return 1;
  }
  return 0;
}
