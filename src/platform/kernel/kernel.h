// Kernel services of the platform layer: events, waits, waitable timers, threads, clocks,
// multimedia timers and a few small system queries.
//
// The names, signatures and values are the platform's own, so that the device code compiles
// unchanged against the real system headers: constants are macros (the system headers define
// them so), `CreateEvent` stands for the wide form, and the calling conventions are macros
// that expand to nothing here. On Windows this header brings in the system's declarations and
// adds only what the stand-in needs (the Delete calls of the locks); elsewhere it declares the
// stand-in, built on the C++ standard library in real time.
//
// Every kernel object is reached through a HANDLE and released with CloseHandle; the stand-in
// counts live objects and running threads so that tests can check nothing leaked.
#ifndef SONAVEL_PLATFORM_KERNEL_KERNEL_H_
#define SONAVEL_PLATFORM_KERNEL_KERNEL_H_

#ifdef _WIN32
#include "platform/kernel/kernel_windows.h"
#else

#include <cstddef>
#include <cstdint>

// ---- Calling conventions (the platform's ABI on 32-bit x86; nothing here) --------------------
#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// ---- Wait results and timeouts ----------------------------------------------------------------
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// ---- Thread priorities and exit codes ---------------------------------------------------------
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF  // GetThreadPriority failed
#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u

// ---- Multimedia timers ------------------------------------------------------------------------
#define TIME_ONESHOT 0x0000u
#define TIME_PERIODIC 0x0001u
#define TIME_CALLBACK_FUNCTION 0x0000u
#define TIME_CALLBACK_EVENT_SET 0x0010u
#define TIME_CALLBACK_EVENT_PULSE 0x0020u
#define TIMERR_NOERROR 0u
#define MMSYSERR_INVALPARAM 11u

// ---- Version information ----------------------------------------------------------------------
#define VER_PLATFORM_WIN32_NT 2u
#define VER_NT_WORKSTATION 0x0000001
#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12

// ---- COM initialisation -----------------------------------------------------------------------
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u

// ---- Errors (GetLastError) --------------------------------------------------------------------
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_NO_UNICODE_TRANSLATION 1113u

// ---- Text conversion --------------------------------------------------------------------------
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// The wide and narrow forms the system headers choose between; this code is always wide.
#define CreateEvent CreateEventW
#define CreateWaitableTimer CreateWaitableTimerW
#define GetVersionEx GetVersionExW

namespace sonavel {
namespace platform {

// ---- Basic types ------------------------------------------------------------------------------
using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using SHORT = int16_t;
using LONG = int32_t;
using UINT = uint32_t;
using LONGLONG = int64_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using HRESULT = int32_t;
using LPVOID = void*;
using LPDWORD = DWORD*;
using LPBOOL = BOOL*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;

// An opaque reference to a kernel object; null is never a valid handle.
using HANDLE = void*;

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

// Accepted and ignored: objects of this layer are private to the process.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- Events -----------------------------------------------------------------------------------
// Unnamed events only: a name fails with ERROR_INVALID_PARAMETER (objects are not shared
// between processes here).
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCWSTR name);
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
// Releases the waiters present now (all for manual-reset, one for auto-reset) and leaves the
// event non-signalled.
BOOL WINAPI PulseEvent(HANDLE event);

// ---- Waits ------------------------------------------------------------------------------------
// Waits on events, waitable timers and threads (signalled once ended). Returns WAIT_OBJECT_0
// (+ index), WAIT_TIMEOUT or WAIT_FAILED (null or closed handle, bad count). A satisfied wait
// consumes the signal of an auto-reset object.
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds);

// ---- Waitable timers --------------------------------------------------------------------------
using PTIMERAPCROUTINE = void(CALLBACK*)(LPVOID argument, DWORD timerLowValue,
                                         DWORD timerHighValue);
// Unnamed timers only, as for events.
HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                   LPCWSTR name);
// dueTime in 100-ns units: negative is relative to now, positive an absolute time on the
// performance-counter clock in 100-ns units. period 0 (ms) fires once. No completion routines
// here (they need alertable waits): one given fails with ERROR_INVALID_PARAMETER.
BOOL WINAPI SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                             PTIMERAPCROUTINE completionRoutine, LPVOID argument, BOOL resume);
BOOL WINAPI CancelWaitableTimer(HANDLE timer);

// ---- Threads ----------------------------------------------------------------------------------
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID argument);

// Starts routine(argument) at once (creation flags other than 0 fail with
// ERROR_INVALID_PARAMETER). stackSize 0 is the default. The handle is signalled when the
// routine has returned; closing it does not stop the thread. threadId may be null.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                           LPTHREAD_START_ROUTINE routine, LPVOID argument, DWORD creationFlags,
                           LPDWORD threadId);
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
int WINAPI GetThreadPriority(HANDLE thread);
// Mask of processors the thread may run on; returns the previous mask, 0 on failure.
DWORD_PTR WINAPI SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD WINAPI GetCurrentThreadId();

// ---- Handles ----------------------------------------------------------------------------------
BOOL WINAPI CloseHandle(HANDLE handle);

// ---- Clocks -----------------------------------------------------------------------------------
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);
DWORD WINAPI GetTickCount();
// The multimedia system time in milliseconds.
DWORD WINAPI timeGetTime();

// ---- Multimedia timers ------------------------------------------------------------------------
using MMRESULT = UINT;
using LPTIMECALLBACK = void(CALLBACK*)(UINT timerId, UINT message, DWORD_PTR user,
                                       DWORD_PTR reserved1, DWORD_PTR reserved2);
// With TIME_CALLBACK_EVENT_SET or TIME_CALLBACK_EVENT_PULSE, `callback` is the event handle
// (cast) to set or pulse after delayMs (once, or every delayMs with TIME_PERIODIC). Callback
// functions are not offered here. Returns the timer id, 0 on failure.
MMRESULT WINAPI timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback,
                             DWORD_PTR user, UINT flags);
// Stops the timer and waits until it no longer touches its event. TIMERR_NOERROR on success,
// MMSYSERR_INVALPARAM for an unknown id (also a one-shot timer that has already fired).
MMRESULT WINAPI timeKillEvent(UINT timerId);

// ---- Small system services --------------------------------------------------------------------
void WINAPI Sleep(DWORD milliseconds);
// Makes no sound; every call is counted.
BOOL WINAPI Beep(DWORD frequency, DWORD durationMs);
// Bit 0: pressed since the previous query; bit 15: down now. No key unless a test sets one.
SHORT WINAPI GetAsyncKeyState(int virtualKey);

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;  // VER_PLATFORM_WIN32_NT: the NT family
  wchar_t szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  wchar_t szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;  // VER_NT_WORKSTATION for a desktop system
  BYTE wReserved;
};
// dwOSVersionInfoSize says which of the two records `info` points to; other sizes fail with
// ERROR_INVALID_PARAMETER.
BOOL WINAPI GetVersionExW(OSVERSIONINFOW* info);

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;  // PROCESSOR_ARCHITECTURE_*
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
// Also offered by "Kernel32.dll" through GetProcAddress ("GetNativeSystemInfo").
void WINAPI GetNativeSystemInfo(SYSTEM_INFO* info);

// ---- COM initialisation, per thread -----------------------------------------------------------
}  // namespace platform
}  // namespace sonavel
#define S_OK (static_cast<::sonavel::platform::HRESULT>(0))
#define S_FALSE (static_cast<::sonavel::platform::HRESULT>(1))
namespace sonavel {
namespace platform {
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
// S_OK the first time on a thread, S_FALSE when already initialised in the same mode,
// RPC_E_CHANGED_MODE in another mode. Each success needs one CoUninitialize.
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD mode);
void WINAPI CoUninitialize();

// ---- Synchronisation primitives ---------------------------------------------------------------
// The system's own locks, as the platform offers them. Here each needs its Delete call (the
// storage they point to is allocated by Initialize); on the platform the Delete calls of the
// slim lock and the condition variable do nothing.
struct CRITICAL_SECTION {
  void* impl;
};
void WINAPI InitializeCriticalSection(CRITICAL_SECTION* section);  // recursive
void WINAPI EnterCriticalSection(CRITICAL_SECTION* section);
BOOL WINAPI TryEnterCriticalSection(CRITICAL_SECTION* section);
void WINAPI LeaveCriticalSection(CRITICAL_SECTION* section);
void WINAPI DeleteCriticalSection(CRITICAL_SECTION* section);

// Slim reader/writer lock and condition variable: reached through GetProcAddress on
// "Kernel32.dll" ("InitializeSRWLock", "AcquireSRWLockExclusive", "ReleaseSRWLockExclusive",
// "AcquireSRWLockShared", "ReleaseSRWLockShared", "InitializeConditionVariable",
// "SleepConditionVariableCS", "WakeConditionVariable", "WakeAllConditionVariable"), so that
// callers can fall back when they are missing.
struct SRWLOCK {
  void* impl;
};
struct CONDITION_VARIABLE {
  void* impl;
};
void DeleteSRWLock(SRWLOCK* lock);
void DeleteConditionVariable(CONDITION_VARIABLE* condition);

// ---- Errors and text conversion ---------------------------------------------------------------
// The calling thread's last error, set by the calls of this layer that fail.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);

// UTF-16/32 wide text (wchar_t) and UTF-8, for CP_UTF8 only (other code pages fail with
// ERROR_INVALID_PARAMETER, as do a default character or its flag, which UTF-8 does not take).
// inLength -1 means zero-terminated (the terminator is converted too). Returns the units
// written, 0 on failure with the last error set (ERROR_INSUFFICIENT_BUFFER when the output
// does not fit; nothing useful is left in it). An output size of 0 returns the size needed.
// Invalid input always fails with ERROR_NO_UNICODE_TRANSLATION, as with the *_ERR_INVALID_CHARS
// flags: nothing is replaced silently.
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR in, int inLength, LPSTR out,
                               int outSize, LPCSTR defaultChar, LPBOOL usedDefaultChar);
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR in, int inLength, LPWSTR out,
                               int outSize);

// ---- Multimedia class scheduler ("Avrt.dll", reached through GetProcAddress) ------------------
// "AvSetMmThreadCharacteristicsA", "AvSetMmThreadPriority", "AvRevertMmThreadCharacteristics".
enum AVRT_PRIORITY {
  AVRT_PRIORITY_VERYLOW = -2,
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 1,
  AVRT_PRIORITY_CRITICAL = 2,
};

// ---- Run-time function lookup -----------------------------------------------------------------
// Library handles for the few system libraries the code probes at run time ("Kernel32.dll",
// "Avrt.dll"; names compare case-insensitively; others fail to load). GetProcAddress yields null
// for functions this platform does not offer.
struct LibraryObject;
using HMODULE = LibraryObject*;
using FARPROC = intptr_t(WINAPI*)();
HMODULE WINAPI LoadLibraryA(LPCSTR name);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
BOOL WINAPI FreeLibrary(HMODULE module);

// ---- Counters and switches for tests ----------------------------------------------------------
namespace testing {
int LiveKernelObjects();  // handles not yet closed (events, timers, threads)
int RunningThreads();     // threads created here whose routine has not returned
int LiveMultimediaTimers();
int ComInitializedThreads();   // threads with an outstanding CoInitializeEx
int LiveLibraryHandles();      // LoadLibraryA results not yet freed
int LiveMmcssRegistrations();  // AvSetMmThreadCharacteristicsA handles not yet reverted
uint64_t BeepCount();
void ResetBeepCount();
// Marks a key as pressed since the last query (bit 0) on its next GetAsyncKeyState.
void PressKey(int virtualKey);
void SetVersionInfo(const OSVERSIONINFOEXW& info);  // what GetVersionEx reports from now on
void ResetVersionInfo();
// Hides or shows functions from GetProcAddress, e.g. "InitializeSRWLock" or
// "AvSetMmThreadCharacteristicsA", to exercise fallbacks.
void HideFunction(const char* name, bool hidden);
// timeGetTime reads `now` at this moment and runs on from there (wrapping at 2^32), e.g. to
// start just before the wrap; Reset returns to the plain clock.
void StartMultimediaClockAt(DWORD now);
void ResetMultimediaClock();
}  // namespace testing

}  // namespace platform
}  // namespace sonavel

#endif  // _WIN32
#endif  // SONAVEL_PLATFORM_KERNEL_KERNEL_H_
