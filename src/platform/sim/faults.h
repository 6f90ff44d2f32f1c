// Injected failures of named operations ("Interface::Method", optionally narrowed to one
// interface "IMMDevice::Activate(IAudioClient)" and to one endpoint).
#ifndef SONAVEL_PLATFORM_SIM_FAULTS_H_
#define SONAVEL_PLATFORM_SIM_FAULTS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core_audio/core_audio.h"

namespace sonavel::platform::sim {

class FaultRegistry {
 public:
  void Inject(const std::string& operation, HRESULT result, int times,
              const std::string& endpointId);
  void Clear();  // also clears the hit counts
  void ResetHits();

  // The injected result for this call, or S_OK when no fault is armed for it. `qualifier` names
  // the interface asked for by Activate and GetService (may be null).
  HRESULT Check(const char* operation, const char* qualifier, const std::string& endpointId);

  uint64_t Hits() const;
  uint64_t Hits(const std::string& endpointId) const;

 private:
  struct Fault {
    std::string operation;
    std::string endpointId;
    HRESULT result;
    int remaining;  // -1: always
  };
  static bool Matches(const std::string& pattern, const char* operation, const char* qualifier);

  std::atomic<int> armed_{0};
  mutable std::mutex mutex_;
  std::vector<Fault> faults_;
  uint64_t hits_ = 0;
  std::map<std::string, uint64_t> hitsByEndpoint_;
};

// The engine's registry; every object's method asks it first.
FaultRegistry& Faults();

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_FAULTS_H_
