/*
 * Keeps a table of injected failures by operation name, guarded by one mutex, which tests fill and
 * the DMO's calls consult and use up.
 */
#include "platform/dmo/dmo_faults.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/dmo/dmo.h"

namespace sonavel::platform {
namespace {

struct Fault {
  HRESULT result;
  int times;  // -1: always
};

std::mutex& FaultMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, Fault>& FaultTable() {
  static std::map<std::string, Fault> table;
  return table;
}

}  // namespace

namespace dmo {

HRESULT InjectedDmoFault(const char* operation) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  auto found = FaultTable().find(operation);
  if (found == FaultTable().end()) {
    return S_OK;
  }
  const HRESULT result = found->second.result;
  // Only positive counts run down: with 2, two calls fail and the third finds no entry. With -1
  // the entry stays until it is cleared or replaced.
  if (found->second.times > 0 && --found->second.times == 0) {
    FaultTable().erase(found);
  }
  return result;
}

}  // namespace dmo

namespace testing {

void InjectDmoFault(const std::string& operation, HRESULT result, int times) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  // A second injection for the same operation replaces the first, count included.
  FaultTable()[operation] = Fault{result, times};
}

void ClearDmoFaults() {
  std::lock_guard<std::mutex> lock(FaultMutex());
  FaultTable().clear();
}

}  // namespace testing
}  // namespace sonavel::platform
