/*
 * Keeps a list of failures to hand out in place of real results. Inject adds an entry, and Check,
 * called with an operation's name, returns the result of the first matching entry or S_OK. The
 * mutex guards the list and hit counts, while armed_ mirrors the list's size so that Check can
 * return without locking when nothing is injected.
 */
#include "platform/sim/faults.h"

#include <cstring>

namespace sonavel::platform::sim {

void FaultRegistry::Inject(const std::string& operation, HRESULT result, int times,
                           const std::string& endpointId) {
  // A negative count is stored as -1 and never runs out.
  if (times == 0 || operation.empty()) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(Fault{operation, endpointId, result, times < 0 ? -1 : times});
  armed_.store(static_cast<int>(faults_.size()), std::memory_order_release);
}

void FaultRegistry::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  hits_ = 0;
  hitsByEndpoint_.clear();
  armed_.store(0, std::memory_order_release);
}

void FaultRegistry::ResetHits() {
  std::lock_guard<std::mutex> lock(mutex_);
  hits_ = 0;
  hitsByEndpoint_.clear();
}

bool FaultRegistry::Matches(const std::string& pattern, const char* operation,
                            const char* qualifier) {
  // For "Open(Mic)" the lengths must add up as 4 + 3 + 2 = 9. Testing the size first keeps
  // pattern[length] in bounds.
  const size_t length = std::strlen(operation);
  if (pattern == operation) {
    return true;
  }
  // "Operation(Qualifier)"
  if (qualifier == nullptr || pattern.size() != length + std::strlen(qualifier) + 2 ||
      pattern.compare(0, length, operation) != 0 || pattern[length] != '(' ||
      pattern.back() != ')') {
    return false;
  }
  return pattern.compare(length + 1, pattern.size() - length - 2, qualifier) == 0;
}

HRESULT FaultRegistry::Check(const char* operation, const char* qualifier,
                             const std::string& endpointId) {
  if (armed_.load(std::memory_order_acquire) == 0) {
    return S_OK;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are tried in injection order; one with an empty endpoint id fits any endpoint.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->endpointId.empty() && it->endpointId != endpointId) {
      continue;
    }
    if (!Matches(it->operation, operation, qualifier)) {
      continue;
    }
    // Copied first, because erasing a used-up entry invalidates the iterator.
    const HRESULT result = it->result;
    if (it->remaining > 0 && --it->remaining == 0) {
      faults_.erase(it);
      armed_.store(static_cast<int>(faults_.size()), std::memory_order_release);
    }
    ++hits_;
    if (!endpointId.empty()) {
      ++hitsByEndpoint_[endpointId];
    }
    return result;
  }
  return S_OK;
}

uint64_t FaultRegistry::Hits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hits_;
}

uint64_t FaultRegistry::Hits(const std::string& endpointId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hitsByEndpoint_.find(endpointId);
  return it == hitsByEndpoint_.end() ? 0 : it->second;
}

FaultRegistry& Faults() {
  static FaultRegistry registry;
  return registry;
}

}  // namespace sonavel::platform::sim
