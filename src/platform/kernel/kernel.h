// Kernel services of the platform layer: events, waits, waitable timers, threads, clocks,
// multimedia timers and a few small system queries. Real time, on the C++ standard library.
//
// Every kernel object is reached through a HANDLE and released with CloseHandle; the layer
// counts live objects and running threads so that tests can check nothing leaked.
#ifndef SONAVEL_PLATFORM_KERNEL_KERNEL_H_
#define SONAVEL_PLATFORM_KERNEL_KERNEL_H_

#include <cstdint>

namespace sonavel {
namespace platform {

using DWORD = uint32_t;
using HRESULT = int32_t;

struct KernelObject;
using HANDLE = KernelObject*;

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// ---- Events -------------------------------------------------------------------------------
HANDLE CreateEvent(bool manualReset, bool initiallySignaled);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);
// Releases the waiters present now (all for manual-reset, one for auto-reset) and leaves the
// event non-signalled.
bool PulseEvent(HANDLE event);

// ---- Waits --------------------------------------------------------------------------------
// Waits on events, waitable timers and threads (signalled once ended). Returns WAIT_OBJECT_0
// (+ index), WAIT_TIMEOUT or WAIT_FAILED (null or closed handle, bad count). A satisfied wait
// consumes the signal of an auto-reset object.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

// ---- Waitable timers ----------------------------------------------------------------------
HANDLE CreateWaitableTimer(bool manualReset);
// dueTime in 100-ns units: negative is relative to now, positive an absolute time on the
// performance-counter clock in 100-ns units. periodMs 0 fires once.
bool SetWaitableTimer(HANDLE timer, int64_t dueTime, int32_t periodMs);
bool CancelWaitableTimer(HANDLE timer);

// ---- Threads ------------------------------------------------------------------------------
using ThreadStartRoutine = DWORD (*)(void* argument);
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;  // GetThreadPriority failed
constexpr DWORD STILL_ACTIVE = 259;

// Starts routine(argument) at once. stackSize 0 is the default. The handle is signalled when
// the routine has returned; closing it does not stop the thread. threadId may be null.
HANDLE CreateThread(ThreadStartRoutine routine, void* argument, uint32_t stackSize,
                    DWORD* threadId);
bool SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// Mask of processors the thread may run on; returns the previous mask, 0 on failure.
uint64_t SetThreadAffinityMask(HANDLE thread, uint64_t mask);
bool GetExitCodeThread(HANDLE thread, DWORD* exitCode);
DWORD GetCurrentThreadId();
// Names the calling thread for debuggers and tools (cut to what the system allows).
void SetCurrentThreadName(const char* name);

// ---- Handles ------------------------------------------------------------------------------
bool CloseHandle(HANDLE handle);

// ---- Clocks -------------------------------------------------------------------------------
bool QueryPerformanceCounter(int64_t* count);
bool QueryPerformanceFrequency(int64_t* frequency);
DWORD GetTickCount();
// The multimedia system time in milliseconds.
DWORD timeGetTime();

// ---- Multimedia timers --------------------------------------------------------------------
constexpr uint32_t TIME_ONESHOT = 0x0000;
constexpr uint32_t TIME_PERIODIC = 0x0001;
constexpr uint32_t TIME_CALLBACK_EVENT_SET = 0x0010;
constexpr uint32_t TIME_CALLBACK_EVENT_PULSE = 0x0020;
// Sets or pulses `event` after delayMs (once, or every delayMs with TIME_PERIODIC).
// Returns the timer id, 0 on failure.
uint32_t timeSetEvent(uint32_t delayMs, uint32_t resolutionMs, HANDLE event, uintptr_t user,
                      uint32_t flags);
// Stops the timer and waits until it no longer touches its event. TIMERR_NOERROR on success,
// MMSYSERR_INVALPARAM for an unknown id (also a one-shot timer that has already fired).
constexpr uint32_t TIMERR_NOERROR = 0;
constexpr uint32_t MMSYSERR_INVALPARAM = 11;
uint32_t timeKillEvent(uint32_t timerId);

// ---- Small system services ----------------------------------------------------------------
void Sleep(DWORD milliseconds);
// Makes no sound; every call is counted.
bool Beep(DWORD frequency, DWORD durationMs);
// Bit 0: pressed since the previous query; bit 15: down now. No key unless a test sets one.
int16_t GetAsyncKeyState(int virtualKey);

struct OsVersionInfo {
  DWORD majorVersion;
  DWORD minorVersion;
  DWORD buildNumber;
  DWORD platformId;  // 2: the NT family
  wchar_t servicePack[128];
  uint16_t servicePackMajor;
  uint16_t servicePackMinor;
  uint16_t suiteMask;
  uint8_t productType;  // 1: workstation
};
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr uint8_t VER_NT_WORKSTATION = 1;
bool GetVersionEx(OsVersionInfo* info);

struct SystemInfo {
  uint16_t processorArchitecture;  // 0 x86, 9 x64, 6 ia64, 12 arm64
  DWORD numberOfProcessors;
};
void GetNativeSystemInfo(SystemInfo* info);
// Also offered by "Kernel32.dll" through GetProcAddress ("GetNativeSystemInfo").
using GetNativeSystemInfoFn = void (*)(SystemInfo*);

// ---- COM initialisation, per thread -------------------------------------------------------
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
// S_OK the first time on a thread, S_FALSE when already initialised in the same mode,
// RPC_E_CHANGED_MODE in another mode. Each success needs one CoUninitialize.
HRESULT CoInitializeEx(void* reserved, DWORD mode);
void CoUninitialize();

// ---- Synchronisation primitives ------------------------------------------------------------
// The system's own locks, as the platform offers them. Each needs its Delete call (the
// storage they point to is allocated by Initialize).
struct CRITICAL_SECTION {
  void* impl;
};
void InitializeCriticalSection(CRITICAL_SECTION* section);  // recursive
void EnterCriticalSection(CRITICAL_SECTION* section);
bool TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

// Slim reader/writer lock and condition variable: reached through GetProcAddress on
// "Kernel32.dll" ("InitializeSRWLock", "AcquireSRWLockExclusive", "ReleaseSRWLockExclusive",
// "AcquireSRWLockShared", "ReleaseSRWLockShared", "InitializeConditionVariable",
// "SleepConditionVariableCS", "WakeConditionVariable", "WakeAllConditionVariable"), so that
// callers can fall back when they are missing. The Delete calls are always available.
struct SRWLOCK {
  void* impl;
};
struct CONDITION_VARIABLE {
  void* impl;
};
using InitializeSRWLockFn = void (*)(SRWLOCK*);
using SRWLockOpFn = void (*)(SRWLOCK*);
using InitializeConditionVariableFn = void (*)(CONDITION_VARIABLE*);
// Releases the section (entered once by the caller), waits, enters it again. False on timeout.
using SleepConditionVariableCSFn = bool (*)(CONDITION_VARIABLE*, CRITICAL_SECTION*, DWORD ms);
using WakeConditionVariableFn = void (*)(CONDITION_VARIABLE*);
void DeleteSRWLock(SRWLOCK* lock);
void DeleteConditionVariable(CONDITION_VARIABLE* condition);

// ---- Errors and text conversion ---------------------------------------------------------------
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
// The calling thread's last error, set by the calls of this layer that fail.
DWORD GetLastError();
void SetLastError(DWORD error);

// UTF-16/32 wide text (wchar_t) to UTF-8 and back. inLength -1 means zero-terminated (the
// terminator is converted too). Returns the units written, 0 on failure with the last error
// set (ERROR_INSUFFICIENT_BUFFER when the output does not fit; nothing useful is left in it).
// An output size of 0 returns the size needed.
int WideCharToMultiByte(const wchar_t* in, int inLength, char* out, int outSize);
int MultiByteToWideChar(const char* in, int inLength, wchar_t* out, int outSize);

// ---- Multimedia class scheduler ("Avrt.dll", reached through GetProcAddress) -----------------
enum AVRT_PRIORITY : int {
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 1,
  AVRT_PRIORITY_CRITICAL = 2,
};
// "AvSetMmThreadCharacteristicsA": registers the calling thread for a task such as "Pro Audio";
// null on failure (last error set).
using AvSetMmThreadCharacteristicsAFn = HANDLE (*)(const char* taskName, DWORD* taskIndex);
// "AvSetMmThreadPriority"
using AvSetMmThreadPriorityFn = bool (*)(HANDLE avrtHandle, AVRT_PRIORITY priority);
// "AvRevertMmThreadCharacteristics"
using AvRevertMmThreadCharacteristicsFn = bool (*)(HANDLE avrtHandle);

// ---- Run-time function lookup ---------------------------------------------------------------
// Library handles for the few system libraries the code probes at run time ("Kernel32.dll",
// "Avrt.dll"; names compare case-insensitively; others fail to load). GetProcAddress yields null
// for functions this platform does not offer.
struct LibraryObject;
using HMODULE = LibraryObject*;
HMODULE LoadLibraryA(const char* name);
void* GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);

// ---- Counters and switches for tests ------------------------------------------------------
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
void SetVersionInfo(const OsVersionInfo& info);  // what GetVersionEx reports from now on
void ResetVersionInfo();
// Hides or shows functions from GetProcAddress, e.g. "InitializeSRWLock" or
// "AvSetMmThreadCharacteristicsA", to exercise fallbacks.
void HideFunction(const char* name, bool hidden);
}  // namespace testing

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_KERNEL_KERNEL_H_
