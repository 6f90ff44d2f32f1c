// A host linked statically with sonavel_core, on the simulated engine: the library must find its
// audio backend without the host doing anything beyond the public interface.
#include <cstdio>

#include "sonavel/sonavel.h"

int main() {
  SonavelInterface capture;
  const long init = capture.Init();
  int count = -1;
  capture.GetLoopbackDeviceNum(count);
  capture.UnInit();
  if (init != kCaptureOk || count < 1) {
    std::fprintf(stderr, "Init gave %ld and %d devices\n", init, count);
    return 1;
  }
  return 0;
}
