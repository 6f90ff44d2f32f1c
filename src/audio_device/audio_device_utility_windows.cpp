#include "audio_device/audio_device_utility_windows.h"

#include <cstdio>
#include <cwchar>
#include <new>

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
void ReadNativeSystemInfo(platform::SystemInfo& info) {
  using GetNativeSystemInfoFn = void (*)(platform::SystemInfo*);
  platform::HMODULE kernel32 = platform::LoadLibraryA("kernel32.dll");
  GetNativeSystemInfoFn getNativeSystemInfo =
      kernel32 == nullptr ? nullptr
                          : reinterpret_cast<GetNativeSystemInfoFn>(
                                platform::GetProcAddress(kernel32, "GetNativeSystemInfo"));
  if (getNativeSystemInfo != nullptr) {
    getNativeSystemInfo(&info);
  } else {
    platform::GetNativeSystemInfo(&info);
  }
  if (kernel32 != nullptr) {
    platform::FreeLibrary(kernel32);
  }
}

// False when the version query fails or the system predates the NT 5 family.
bool DescribeOs(BoundedText& text) {
  platform::OsVersionInfo version = {};
  if (!platform::GetVersionEx(&version) || version.platformId != platform::VER_PLATFORM_WIN32_NT ||
      version.majorVersion < 5) {
    return false;
  }
  const bool workstation = version.productType == platform::VER_NT_WORKSTATION;

  text.Append(L"Microsoft ");
  if (version.majorVersion == 6) {
    if (version.minorVersion == 0) {
      text.Append(workstation ? L"Windows Vista " : L"Windows Server 2008 ");
    } else if (version.minorVersion == 1) {
      text.Append(workstation ? L"Windows 7 " : L"Windows Server 2008 R2 ");
    }
  } else if (version.majorVersion == 5) {
    if (version.minorVersion == 2) {
      text.Append(L"Windows Server 2003");
    } else if (version.minorVersion == 1) {
      text.Append(L"Windows XP ");
      text.Append((version.suiteMask & kSuitePersonal) != 0 ? L"Home Edition" : L"Professional");
    } else if (version.minorVersion == 0) {
      text.Append(L"Windows 2000 ");
      if (workstation) {
        text.Append(L"Professional");
      } else if ((version.suiteMask & kSuiteDatacenter) != 0) {
        text.Append(L"Datacenter Server");
      } else if ((version.suiteMask & kSuiteEnterprise) != 0) {
        text.Append(L"Advanced Server");
      } else {
        text.Append(L"Server");
      }
    }
  }

  const size_t servicePackLength =
      wcsnlen(version.servicePack, sizeof(version.servicePack) / sizeof(version.servicePack[0]));
  if (servicePackLength > 0) {
    text.Append(L" ");
    text.Append(version.servicePack, servicePackLength);
  }

  wchar_t build[32];
  swprintf(build, sizeof(build) / sizeof(build[0]), L" (build %d)",
           static_cast<int>(version.buildNumber));
  text.Append(build);

  platform::SystemInfo system = {};
  ReadNativeSystemInfo(system);
  if (version.majorVersion > 5) {
    if (system.processorArchitecture == kArchitectureX86) {
      text.Append(L", 32-bit");
    } else if (system.processorArchitecture == kArchitectureIa64 ||
               system.processorArchitecture == kArchitectureAmd64) {
      text.Append(L", 64-bit");
    }
  }
  return true;
}

CriticalSectionWrapper* NewLock() {
  CriticalSectionWrapper* lock = NewCriticalSection();
  if (lock == nullptr) {
    throw std::bad_alloc();
  }
  return lock;
}

}  // namespace

AudioDeviceUtilityWindows::AudioDeviceUtilityWindows(int32_t id)
    : _critSect(NewLock()), _id(id) {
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
  if (platform::WideCharToMultiByte(description.c_str(), -1, utf8, sizeof(utf8)) == 0) {
    snprintf(utf8, sizeof(utf8), "%s", "Could not get OS info");
  }
  TraceMessage(kTraceStateInfo, kTraceAudioDevice, _id, "  OS info: %s", utf8);
  return 0;
}

}  // namespace sonavel
