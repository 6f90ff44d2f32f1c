// The capture itself: one output device into one WAV file, through the exported facade.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_CAPTURE_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_CAPTURE_H_

#include <string>

#include "sonavel-capture/args.h"

namespace sonavel_capture {

// Captures as the options say, prints the progress line and the summary. Returns the process
// exit status. SIGINT and SIGTERM end the capture early with a complete file. backendName is
// shown in the summary. audioFd, when not -1, is where the recording goes instead of
// options.out (standard output).
int RunCapture(const Options& options, const std::string& backendName, int audioFd);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_CAPTURE_H_
