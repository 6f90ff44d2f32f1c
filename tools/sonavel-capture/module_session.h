// Recording an input device and playing a WAV file through the audio device module, with the
// Core Audio or the waveform device, so that a person can try the waveform fallback.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_MODULE_SESSION_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_MODULE_SESSION_H_

#include "sonavel-capture/args.h"

namespace sonavel_capture {

// --mic and/or --render: 0 done, 1 failed.
// audioFd: where --out - writes (the real standard output).
int RunModuleSession(const Options& options, int audioFd);
// --list --layer wave: the waveform output and input devices.
int ListModuleDevices(const Options& options);
// Why the loopback list is empty, when the reason is the waveform fallback; else empty.
const char* WhyNoLoopbackDevices();

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_MODULE_SESSION_H_
