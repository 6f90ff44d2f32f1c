// Small system queries: Beep, key state, version and processor information.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel.h"

namespace sonavel {
namespace platform {
namespace {

constexpr int kVirtualKeys = 256;

std::atomic<uint64_t> beeps{0};
// Static storage starts with every flag false. PressKey sets a flag and GetAsyncKeyState clears
// it.
std::atomic<bool> pressedKeys[kVirtualKeys];

// What a current 64-bit workstation reports; with SONAVEL_CORE_AUDIO=off, a system from before
// Core Audio (5.1 SP3), so that the library falls back to the waveform device.
OSVERSIONINFOEXW DefaultVersionInfo() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 10;
  info.dwMinorVersion = 0;
  info.dwBuildNumber = 19045;
  info.dwPlatformId = VER_PLATFORM_WIN32_NT;
  info.wProductType = VER_NT_WORKSTATION;
  const char* coreAudio = std::getenv("SONAVEL_CORE_AUDIO");
  // Only the exact text "off" counts; "OFF" or an unset variable leaves version 10.0.
  if (coreAudio != nullptr && std::strcmp(coreAudio, "off") == 0) {
    info.dwMajorVersion = 5;
    info.dwMinorVersion = 1;
    info.dwBuildNumber = 2600;
    info.wServicePackMajor = 3;
  }
  return info;
}

// The fields must be read and replaced as one, hence a mutex. The environment is read when this
// state is first built, and again only by ResetVersionInfo.
struct VersionState {
  std::mutex mutex;
  OSVERSIONINFOEXW info = DefaultVersionInfo();
};

VersionState& TheVersion() {
  static VersionState* const state = new VersionState;
  return *state;
}

// Settled when the code is compiled, not asked of the machine at run time.
WORD ThisArchitecture() {
#if defined(__x86_64__)
  return PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
  return PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
  return PROCESSOR_ARCHITECTURE_INTEL;
#else
  return 0xFFFF;  // unknown
#endif
}

}  // namespace

BOOL WINAPI Beep(DWORD frequency, DWORD durationMs) {
  (void)frequency;
  (void)durationMs;
  // Makes no sound; the call is only counted, for BeepCount.
  ++beeps;
  return TRUE;
}

SHORT WINAPI GetAsyncKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey >= kVirtualKeys) {
    return 0;
  }
  // Reads and clears in one step, so a press is reported once: 1, then 0. Two presses between
  // polls count as one. The high bit, which on the platform means "down now", is never set.
  return pressedKeys[virtualKey].exchange(false) ? 1 : 0;
}

BOOL WINAPI GetVersionExW(OSVERSIONINFOW* info) {
  // The caller must set the size field before the call, as it selects the record type.
  if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                          info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  VersionState& version = TheVersion();
  std::lock_guard<std::mutex> lock(version.mutex);
  // The caller's record is the short one or the extended one, as its size says.
  OSVERSIONINFOEXW answer = version.info;
  // The stored size is replaced first, or the copy would overwrite the caller's own. The extended
  // record begins with the fields of the short one, so copying fewer bytes fills a short record
  // correctly.
  answer.dwOSVersionInfoSize = info->dwOSVersionInfoSize;
  std::memcpy(static_cast<void*>(info), &answer, info->dwOSVersionInfoSize);
  return TRUE;
}

void WINAPI GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) {
    return;
  }
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  const long pageSize = sysconf(_SC_PAGESIZE);
  *info = SYSTEM_INFO{};
  info->wProcessorArchitecture = ThisArchitecture();
  // sysconf gives -1 when it cannot answer; the fallbacks keep callers from seeing a zero or a
  // huge converted value.
  info->dwPageSize = pageSize > 0 ? static_cast<DWORD>(pageSize) : 4096;
  info->dwNumberOfProcessors = processors > 0 ? static_cast<DWORD>(processors) : 1;
  info->dwAllocationGranularity = 65536;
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

// The size field passed in doesn't matter, since GetVersionExW replaces it in each answer.
void SetVersionInfo(const OSVERSIONINFOEXW& info) {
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
