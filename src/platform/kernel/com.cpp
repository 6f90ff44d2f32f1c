// COM initialisation, counted per thread.
#include <atomic>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {
namespace {

constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

struct ComState {
  int initializations = 0;
  bool apartment = false;
};

// Each thread touches its own state without a lock; only the count of initialised threads is
// shared, hence atomic.
thread_local ComState comState;
std::atomic<int> comThreads{0};

}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD mode) {
  if (reserved != nullptr) {
    return E_INVALIDARG;
  }
  const bool apartment = (mode & COINIT_APARTMENTTHREADED) != 0;
  ComState& state = comState;
  if (state.initializations == 0) {
    state.initializations = 1;
    state.apartment = apartment;
    ++comThreads;
    return S_OK;
  }
  // A refused call leaves the count alone, so it must not be paired with CoUninitialize. S_FALSE
  // below does count and needs its own.
  if (state.apartment != apartment) {
    return RPC_E_CHANGED_MODE;
  }
  ++state.initializations;
  return S_FALSE;
}

void WINAPI CoUninitialize() {
  ComState& state = comState;
  // A surplus call stops here, which keeps both counters from going negative.
  if (state.initializations == 0) {
    return;
  }
  if (--state.initializations == 0) {
    --comThreads;
  }
}

namespace testing {

int ComInitializedThreads() {
  return comThreads.load();
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
