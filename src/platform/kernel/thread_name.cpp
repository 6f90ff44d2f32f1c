/*
 * Gives the calling thread a name through whichever call the system offers. The Windows build
 * looks the function up at run time and passes it wide text; the other build shortens the name and
 * uses pthread_setname_np. Callers get no report of failure.
 */
#include "platform/kernel/thread_name.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace sonavel {

#ifdef _WIN32

void SetCurrentThreadName(const char* name) {
  if (name == nullptr) {
    return;
  }
  // SetThreadDescription exists from Windows 10 1607 on; older systems keep no names.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto setDescription = kernel32 == nullptr
                            ? nullptr
                            : reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(
                                  GetProcAddress(kernel32, "SetThreadDescription")));
  if (setDescription == nullptr) {
    return;
  }
  wchar_t wide[64];
  if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64) == 0) {
    return;
  }
  setDescription(GetCurrentThread(), wide);
}

#else

void SetCurrentThreadName(const char* name) {
  if (name == nullptr) {
    return;
  }
  // The system keeps 15 bytes; never cut a UTF-8 sequence in two.
  char shortName[16];
  // Reads at most 16 bytes, so a result of 16 means the name is too long.
  size_t length = strnlen(name, sizeof(shortName));
  if (length > sizeof(shortName) - 1) {
    length = sizeof(shortName) - 1;
    // If a two-byte character fills bytes 14 and 15, the cut moves from 15 to 14 and drops it
    // whole.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
      --length;
    }
  }
  std::memcpy(shortName, name, length);
  shortName[length] = '\0';
  pthread_setname_np(pthread_self(), shortName);
}

#endif

}  // namespace sonavel
