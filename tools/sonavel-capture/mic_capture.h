// Microphone recording through the audio device module: a capture device as it is, or echo
// cancelled against what an output device plays (the module's built-in echo canceller).
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_MIC_CAPTURE_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_MIC_CAPTURE_H_

#include <string>

#include "sonavel-capture/args.h"

namespace sonavel_capture {

// Records options.mic (echo cancelled with options.aec) into options.out for options.seconds,
// prints a summary. Returns the exit status. SIGINT and SIGTERM end it early with a complete
// file.
int RunMicCapture(const Options& options, const std::string& backendName);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_MIC_CAPTURE_H_
