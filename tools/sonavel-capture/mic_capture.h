// Echo-cancelled microphone recording through the audio device module (its built-in echo
// canceller, against what an output device plays).
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_MIC_CAPTURE_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_MIC_CAPTURE_H_

#include <string>

#include "sonavel-capture/args.h"

namespace sonavel_capture {

// Records options.mic (echo cancelled with options.aec) into options.out for options.seconds,
// prints a summary. Returns the exit status. SIGINT and SIGTERM end it early with a complete
// file.
int RunMicCapture(const Options& options, const std::string& backendName);

// On the simulated engine: microphone options.mic hears output device options.speaker (or 0)
// through a room, so that a recording with and without --aec can be compared by ear.
void BuildSimulatedRoom(const Options& options);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_MIC_CAPTURE_H_
