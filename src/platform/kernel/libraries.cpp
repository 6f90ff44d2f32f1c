// The system libraries that callers probe at run time, and the functions they offer.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/kernel/mmcss_functions.h"
#include "platform/kernel/sync_functions.h"

namespace sonavel {
namespace platform {

// A record's address is the HMODULE callers receive, so loading one library twice gives the same
// handle and raises its count to 2.
struct LibraryObject {
  const char* const name;      // with the extension
  const char* const baseName;  // without: the system adds ".dll" to such names
  int loads;                   // guarded by the libraries mutex
};

namespace {

LibraryObject kernel32{"kernel32.dll", "kernel32", 0};
LibraryObject avrt{"avrt.dll", "avrt", 0};
// LoadLibraryA, IsLoadedLocked and LiveLibraryHandles walk this table, so a library left out of it
// can be neither loaded nor accepted as a handle.
LibraryObject* const kLibraries[] = {&kernel32, &avrt};

// Never destroyed, so calls made while static objects are being torn down at exit still find a
// live mutex.
std::mutex& LibrariesMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

// Erases the signature, so that functions of different types fit one column of the exports table.
template <typename Function>
FARPROC Address(Function function) {
  // Callers cast the address back to the function's own type before calling it.
  return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(function));
}

// HideFunction writes the hidden flag and GetProcAddress reads it without the libraries mutex,
// hence the atomic. The other fields keep their initial values.
struct Export {
  LibraryObject* library;
  const char* name;  // compared case-sensitively, as the system does
  FARPROC address;
  std::atomic<bool> hidden;
};

Export exports[] = {
    {&kernel32, "InitializeSRWLock", Address(&kernel_detail::InitializeSRWLock), {false}},
    {&kernel32,
     "AcquireSRWLockExclusive",
     Address(&kernel_detail::AcquireSRWLockExclusive),
     {false}},
    {&kernel32,
     "ReleaseSRWLockExclusive",
     Address(&kernel_detail::ReleaseSRWLockExclusive),
     {false}},
    {&kernel32, "AcquireSRWLockShared", Address(&kernel_detail::AcquireSRWLockShared), {false}},
    {&kernel32, "ReleaseSRWLockShared", Address(&kernel_detail::ReleaseSRWLockShared), {false}},
    {&kernel32,
     "InitializeConditionVariable",
     Address(&kernel_detail::InitializeConditionVariable),
     {false}},
    {&kernel32,
     "SleepConditionVariableCS",
     Address(&kernel_detail::SleepConditionVariableCS),
     {false}},
    {&kernel32, "WakeConditionVariable", Address(&kernel_detail::WakeConditionVariable), {false}},
    {&kernel32,
     "WakeAllConditionVariable",
     Address(&kernel_detail::WakeAllConditionVariable),
     {false}},
    {&kernel32, "GetNativeSystemInfo", Address(&GetNativeSystemInfo), {false}},
    {&avrt,
     "AvSetMmThreadCharacteristicsA",
     Address(&kernel_detail::AvSetMmThreadCharacteristicsA),
     {false}},
    {&avrt, "AvSetMmThreadPriority", Address(&kernel_detail::AvSetMmThreadPriority), {false}},
    {&avrt,
     "AvRevertMmThreadCharacteristics",
     Address(&kernel_detail::AvRevertMmThreadCharacteristics),
     {false}},
};

// Compares addresses before touching the record, so a null or foreign handle gives false without
// being dereferenced. The caller must hold the libraries mutex, because the count is read here.
bool IsLoadedLocked(HMODULE module) {
  for (LibraryObject* library : kLibraries) {
    if (module == library) {
      return library->loads > 0;
    }
  }
  return false;
}

}  // namespace

HMODULE WINAPI LoadLibraryA(LPCSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (LibraryObject* library : kLibraries) {
    // Case and extension don't matter: "AVRT" and "Avrt.dll" both match. A name with a directory
    // in front doesn't.
    if (strcasecmp(name, library->name) == 0 || strcasecmp(name, library->baseName) == 0) {
      std::lock_guard<std::mutex> lock(LibrariesMutex());
      ++library->loads;
      return library;
    }
  }
  constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  {
    std::lock_guard<std::mutex> lock(LibrariesMutex());
    if (!IsLoadedLocked(module)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (Export& entry : exports) {
    // A name counts just for the library in its row, and a hidden row fails with the same error as
    // an unknown name.
    if (entry.library == module && std::strcmp(entry.name, name) == 0 && !entry.hidden) {
      return entry.address;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  std::lock_guard<std::mutex> lock(LibrariesMutex());
  if (!IsLoadedLocked(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Two loads and one free leave a count of 1, so the handle is still accepted; at 0 it is refused
  // until the next load.
  --module->loads;
  return TRUE;
}

namespace testing {

// Sums loads, not libraries: kernel32 loaded twice and avrt once give 3.
int LiveLibraryHandles() {
  std::lock_guard<std::mutex> lock(LibrariesMutex());
  int loads = 0;
  for (const LibraryObject* library : kLibraries) {
    loads += library->loads;
  }
  return loads;
}

// Affects later lookups only; an address already fetched keeps working. An unknown name changes
// nothing.
void HideFunction(const char* name, bool hidden) {
  if (name == nullptr) {
    return;
  }
  for (Export& entry : exports) {
    if (std::strcmp(entry.name, name) == 0) {
      entry.hidden = hidden;
    }
  }
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
