// The kernel services on Windows: the system's own declarations, brought into
// sonavel::platform so that the device code reads the same on both platforms, plus the few
// calls the stand-in needs that the system does without. Included by kernel.h only.
#ifndef SONAVEL_PLATFORM_KERNEL_KERNEL_WINDOWS_H_
#define SONAVEL_PLATFORM_KERNEL_KERNEL_WINDOWS_H_

// The code is wide throughout: CreateEvent, GetVersionEx... must name the W forms. The build
// defines UNICODE for every file; this keeps a file that starts here right as well.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they rely on.
#include <avrt.h>
#include <mmsystem.h>
#include <objbase.h>

static_assert(sizeof(TCHAR) == sizeof(wchar_t),
              "windows.h was included without UNICODE before the platform layer");

namespace sonavel {
namespace platform {

// Types.
using ::AVRT_PRIORITY;
using ::AVRT_PRIORITY_CRITICAL;
using ::AVRT_PRIORITY_HIGH;
using ::AVRT_PRIORITY_LOW;
using ::AVRT_PRIORITY_NORMAL;
using ::AVRT_PRIORITY_VERYLOW;
using ::BOOL;
using ::BYTE;
using ::CONDITION_VARIABLE;
using ::CRITICAL_SECTION;
using ::DWORD;
using ::DWORD_PTR;
using ::FARPROC;
using ::HANDLE;
using ::HMODULE;
using ::HRESULT;
using ::LARGE_INTEGER;
using ::LONG;
using ::LONGLONG;
using ::LPBOOL;
using ::LPCSTR;
using ::LPCWSTR;
using ::LPDWORD;
using ::LPSECURITY_ATTRIBUTES;
using ::LPSTR;
using ::LPTHREAD_START_ROUTINE;
using ::LPTIMECALLBACK;
using ::LPVOID;
using ::LPWSTR;
using ::MMRESULT;
using ::OSVERSIONINFOEXW;
using ::OSVERSIONINFOW;
using ::PTIMERAPCROUTINE;
using ::SECURITY_ATTRIBUTES;
using ::SHORT;
using ::SIZE_T;
using ::SRWLOCK;
using ::SYSTEM_INFO;
using ::UINT;
using ::WORD;

// Events, waits and timers.
using ::CancelWaitableTimer;
using ::CreateEventA;
using ::CreateEventW;
using ::CreateWaitableTimerW;
using ::PulseEvent;
using ::ResetEvent;
using ::SetEvent;
using ::SetWaitableTimer;
using ::WaitForMultipleObjects;
using ::WaitForSingleObject;

// Threads and handles.
using ::CloseHandle;
using ::CreateThread;
using ::GetCurrentThreadId;
using ::GetExitCodeThread;
using ::GetThreadPriority;
using ::SetThreadAffinityMask;
using ::SetThreadPriority;

// Clocks, multimedia timers and small services.
using ::Beep;
using ::GetAsyncKeyState;
using ::GetNativeSystemInfo;
using ::GetTickCount;
using ::GetVersionExW;
using ::QueryPerformanceCounter;
using ::QueryPerformanceFrequency;
using ::Sleep;
using ::timeGetTime;
using ::timeKillEvent;
using ::timeSetEvent;

// COM, locks, errors, text and libraries.
using ::CoInitializeEx;
using ::CoUninitialize;
using ::DeleteCriticalSection;
using ::EnterCriticalSection;
using ::FreeLibrary;
using ::GetLastError;
using ::GetProcAddress;
using ::InitializeCriticalSection;
using ::LeaveCriticalSection;
using ::LoadLibraryA;
using ::MultiByteToWideChar;
using ::SetLastError;
using ::TryEnterCriticalSection;
using ::WideCharToMultiByte;

// The system's slim locks and condition variables own no storage: nothing to delete.
inline void DeleteSRWLock(SRWLOCK* /*lock*/) {}
inline void DeleteConditionVariable(CONDITION_VARIABLE* /*condition*/) {}

// What tests can count on the system (the stand-in counts more of its objects): the process's
// open handles and its running threads. Both include the C runtime's and the system's own, so
// tests compare them with a baseline. (wine keeps no handle count: there it is always 0.)
namespace testing {
int LiveKernelObjects();
int RunningThreads();
}  // namespace testing

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_KERNEL_KERNEL_WINDOWS_H_
