/*
 * Builds one line of text describing the Windows version and sends it to the trace when the
 * utility is initialised. Init drives the work: DescribeOs queries the version and the native
 * system information, appending each piece to a BoundedText, and the wide result is then converted
 * to UTF-8 for the trace. The text lives only for the duration of the call, and neither a failed
 * query nor a failed conversion becomes an error code. Creating the object, by contrast, throws
 * when its lock cannot be made.
 */
#include "audio_device/audio_device_utility_windows.h"

#include <cstdio>
#include <cwchar>
#include <new>

#include "platform/kernel/function_types.h"
#include "platform/kernel/kernel.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

namespace {

constexpr size_t kOsInfoSize = 256;  // characters, terminator included
constexpr uint16_t kSuitePersonal = 0x200;
constexpr uint16_t kSuiteDatacenter = 0x80;
constexpr uint16_t kSuiteEnterprise = 0x2;
constexpr uint16_t kArchitectureX86 = 0;
constexpr uint16_t kArchitectureIa64 = 6;
constexpr uint16_t kArchitectureAmd64 = 9;

// A wide text of bounded size; appends that do not fit are cut.
class BoundedText {
 public:
  BoundedText() { _text[0] = L'\0'; }

  void Append(const wchar_t* text, size_t length) {
    // _length stays at or below 255, so this cannot underflow and the terminator has a place. With
    // 250 characters held, room is 5: appending 10 copies 5 and puts the terminator at index 255.
    const size_t room = kOsInfoSize - 1 - _length;
    const size_t count = length < room ? length : room;
    wmemcpy(_text + _length, text, count);
    _length += count;
    _text[_length] = L'\0';
  }
  void Append(const wchar_t* text) { Append(text, wcslen(text)); }

  const wchar_t* c_str() const { return _text; }

 private:
  wchar_t _text[kOsInfoSize];
  size_t _length = 0;
};

// Looked up at run time, as older systems lack it. This platform's ordinary system information
// is the native one, so the fallback asks for that directly.
void ReadNativeSystemInfo(platform::SYSTEM_INFO& info) {
  platform::HMODULE kernel32 = platform::LoadLibraryA("kernel32.dll");
  GetNativeSystemInfoFn getNativeSystemInfo =
      kernel32 == nullptr ? nullptr
                          : LookUpFunction<GetNativeSystemInfoFn>(kernel32, "GetNativeSystemInfo");
  if (getNativeSystemInfo != nullptr) {
    getNativeSystemInfo(&info);
  } else {
    platform::GetNativeSystemInfo(&info);
  }
  // Released only after the call, since the looked-up pointer is valid only while the library
  // stays loaded.
  if (kernel32 != nullptr) {
    platform::FreeLibrary(kernel32);
  }
}

// False when the version query fails or the system predates the NT 5 family.
bool DescribeOs(BoundedText& text) {
  platform::OSVERSIONINFOEXW version = {};
  // GetVersionEx reads this size to tell the extended structure from the basic one; without it the
  // call fails, and the product type and suite mask come only with the extended form.
  version.dwOSVersionInfoSize = sizeof(version);
  if (!platform::GetVersionEx(reinterpret_cast<platform::OSVERSIONINFOW*>(&version)) ||
      version.dwPlatformId != VER_PLATFORM_WIN32_NT || version.dwMajorVersion < 5) {
    return false;
  }
  // Every other product type, domain controllers included, takes the server names below.
  const bool workstation = version.wProductType == VER_NT_WORKSTATION;

  text.Append(L"Microsoft ");
  // A version with no branch here adds no name, and the text simply goes on with the service pack
  // and build.
  if (version.dwMajorVersion == 6) {
    if (version.dwMinorVersion == 0) {
      text.Append(workstation ? L"Windows Vista " : L"Windows Server 2008 ");
    } else if (version.dwMinorVersion == 1) {
      text.Append(workstation ? L"Windows 7 " : L"Windows Server 2008 R2 ");
    }
  } else if (version.dwMajorVersion == 5) {
    if (version.dwMinorVersion == 2) {
      text.Append(L"Windows Server 2003");
    } else if (version.dwMinorVersion == 1) {
      text.Append(L"Windows XP ");
      text.Append((version.wSuiteMask & kSuitePersonal) != 0 ? L"Home Edition" : L"Professional");
    } else if (version.dwMinorVersion == 0) {
      text.Append(L"Windows 2000 ");
      // The order matters because the suite mask can carry several bits: 0x82 has both the
      // datacenter and the enterprise bit and is reported as Datacenter Server.
      if (workstation) {
        text.Append(L"Professional");
      } else if ((version.wSuiteMask & kSuiteDatacenter) != 0) {
        text.Append(L"Datacenter Server");
      } else if ((version.wSuiteMask & kSuiteEnterprise) != 0) {
        text.Append(L"Advanced Server");
      } else {
        text.Append(L"Server");
      }
    }
  }

  // The count is bounded by the array and passed on explicitly, so the text is read correctly even
  // if it fills the array without a terminator.
  const size_t servicePackLength =
      wcsnlen(version.szCSDVersion, sizeof(version.szCSDVersion) / sizeof(version.szCSDVersion[0]));
  if (servicePackLength > 0) {
    text.Append(L" ");
    text.Append(version.szCSDVersion, servicePackLength);
  }

  // Large enough for any int: 8 characters before the number, at most 11 for it, the bracket and
  // the terminator make 21.
  wchar_t build[32];
  swprintf(build, sizeof(build) / sizeof(build[0]), L" (build %d)",
           static_cast<int>(version.dwBuildNumber));
  text.Append(build);

  platform::SYSTEM_INFO system = {};
  ReadNativeSystemInfo(system);
  // Versions of the NT 5 family get no word size, nor does an architecture not listed here.
  if (version.dwMajorVersion > 5) {
    if (system.wProcessorArchitecture == kArchitectureX86) {
      text.Append(L", 32-bit");
    } else if (system.wProcessorArchitecture == kArchitectureIa64 ||
               system.wProcessorArchitecture == kArchitectureAmd64) {
      text.Append(L", 64-bit");
    }
  }
  return true;
}

// Turns a null result into an exception, so a constructed utility holds a real lock. If it throws,
// the constructor body does not run and no "created" line is traced.
CriticalSectionWrapper* NewLock() {
  CriticalSectionWrapper* lock = NewCriticalSection();
  if (lock == nullptr) {
    throw std::bad_alloc();
  }
  return lock;
}

}  // namespace

AudioDeviceUtilityWindows::AudioDeviceUtilityWindows(int32_t id) : _critSect(NewLock()), _id(id) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s created",
               "sonavel::AudioDeviceUtilityWindows::AudioDeviceUtilityWindows");
}

AudioDeviceUtilityWindows::~AudioDeviceUtilityWindows() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s destroyed",
               "sonavel::AudioDeviceUtilityWindows::~AudioDeviceUtilityWindows");
}

int32_t AudioDeviceUtilityWindows::Init() {
  BoundedText description;
  if (!DescribeOs(description)) {
    return 0;
  }
  char utf8[kOsInfoSize];
  // Length -1 makes the call convert up to and including the terminator. Characters outside ASCII
  // take two or more bytes in UTF-8, so a long text can exceed the 256 bytes; the call then
  // returns 0 and the fixed message replaces whatever was written.
  if (platform::WideCharToMultiByte(CP_UTF8, 0, description.c_str(), -1, utf8, sizeof(utf8),
                                    nullptr, nullptr) == 0) {
    snprintf(utf8, sizeof(utf8), "%s", "Could not get OS info");
  }
  TraceMessage(kTraceStateInfo, kTraceAudioDevice, _id, "  OS info: %s", utf8);
  return 0;
}

}  // namespace sonavel
