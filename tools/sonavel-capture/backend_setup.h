// The audio system the tool captures from: the platform backend (simulated engine or
// PulseAudio) and, on the simulated engine, what its speakers play.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_BACKEND_SETUP_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_BACKEND_SETUP_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sonavel-capture/args.h"

namespace sonavel_capture {

class BackendSetup {
 public:
  BackendSetup() = default;
  ~BackendSetup();  // stops the simulated players
  BackendSetup(const BackendSetup&) = delete;
  BackendSetup& operator=(const BackendSetup&) = delete;

  // Chooses the backend named by the options (--backend, else SONAVEL_AUDIO_BACKEND, else
  // PulseAudio when a server answers and the simulated engine otherwise, said in one line on
  // stderr) and, on the simulated engine, starts the players of every output device. False with
  // a one-line reason.
  bool Prepare(const Options& options, std::string* error);

  // "sim" or "pulse".
  const std::string& Name() const { return name_; }

 private:
  bool Choose(const Options& options, std::string* error);

  std::string name_;
  std::vector<uint64_t> players_;
};

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_BACKEND_SETUP_H_
