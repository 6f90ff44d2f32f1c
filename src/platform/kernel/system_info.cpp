// Small system queries: Beep, key state, version and processor information.
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {
namespace {

constexpr int kVirtualKeys = 256;

std::atomic<uint64_t> beeps{0};
std::atomic<bool> pressedKeys[kVirtualKeys];

// What a current 64-bit workstation reports.
OsVersionInfo DefaultVersionInfo() {
  OsVersionInfo info{};
  info.majorVersion = 10;
  info.minorVersion = 0;
  info.buildNumber = 19045;
  info.platformId = VER_PLATFORM_WIN32_NT;
  info.productType = VER_NT_WORKSTATION;
  return info;
}

struct VersionState {
  std::mutex mutex;
  OsVersionInfo info = DefaultVersionInfo();
};

VersionState& TheVersion() {
  static VersionState* const state = new VersionState;
  return *state;
}

uint16_t ThisArchitecture() {
#if defined(__x86_64__)
  return 9;
#elif defined(__aarch64__)
  return 12;
#elif defined(__i386__)
  return 0;
#else
  return 0xFFFF;  // unknown
#endif
}

}  // namespace

bool Beep(DWORD frequency, DWORD durationMs) {
  (void)frequency;
  (void)durationMs;
  ++beeps;
  return true;
}

int16_t GetAsyncKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey >= kVirtualKeys) {
    return 0;
  }
  return pressedKeys[virtualKey].exchange(false) ? 1 : 0;
}

bool GetVersionEx(OsVersionInfo* info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  VersionState& version = TheVersion();
  std::lock_guard<std::mutex> lock(version.mutex);
  *info = version.info;
  return true;
}

void GetNativeSystemInfo(SystemInfo* info) {
  if (info == nullptr) {
    return;
  }
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  info->processorArchitecture = ThisArchitecture();
  info->numberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
}

namespace testing {

uint64_t BeepCount() {
  return beeps.load();
}

void ResetBeepCount() {
  beeps = 0;
}

void PressKey(int virtualKey) {
  if (virtualKey >= 0 && virtualKey < kVirtualKeys) {
    pressedKeys[virtualKey] = true;
  }
}

void SetVersionInfo(const OsVersionInfo& info) {
  VersionState& version = TheVersion();
  std::lock_guard<std::mutex> lock(version.mutex);
  version.info = info;
}

void ResetVersionInfo() {
  SetVersionInfo(DefaultVersionInfo());
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
