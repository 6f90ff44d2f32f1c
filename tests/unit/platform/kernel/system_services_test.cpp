/*
 * Checks the smaller system services: beep, key state, version and system information, clocks,
 * per-thread COM initialisation, library loading and multimedia thread registration. Several of
 * them keep state for the whole process that a test can change, such as the beep count, the
 * reported version and hidden functions, so tests that change it put it back before they end. The
 * COM and library tests use the shared fixture, which checks that initialised threads, library
 * handles and registrations return to their starting counts.
 */
#include <cstring>
#include <thread>

#include "kernel_test_support.h"

namespace sonavel {
namespace platform {
namespace {

TEST(SmallServicesTest, BeepIsSilentButCounted) {
  testing::ResetBeepCount();
  // A frequency of 0 succeeds and is counted like any other.
  EXPECT_TRUE(Beep(0, 50));
  EXPECT_TRUE(Beep(440, 50));
  EXPECT_EQ(testing::BeepCount(), 2u);
  testing::ResetBeepCount();
  EXPECT_EQ(testing::BeepCount(), 0u);
}

TEST(SmallServicesTest, KeyPressIsReportedOnceOnTheNextQuery) {
  EXPECT_EQ(GetAsyncKeyState('A'), 0);
  testing::PressKey('A');
  // Asking about another key must not use up the press of 'A'.
  EXPECT_EQ(GetAsyncKeyState('B'), 0);
  // The lowest bit means pressed since the last query, and reading it clears it, so the next query
  // returns 0.
  EXPECT_EQ(GetAsyncKeyState('A') & 1, 1);
  EXPECT_EQ(GetAsyncKeyState('A'), 0);
  EXPECT_EQ(GetAsyncKeyState(-1), 0);
  EXPECT_EQ(GetAsyncKeyState(100000), 0);
}

TEST(SmallServicesTest, VersionIsAModernNtWorkstationUnlessATestSaysOtherwise) {
  OSVERSIONINFOEXW info{};
  // The size tells the call which record it was given: the extended one starts with the fields of
  // the short one, which is why the cast below works.
  info.dwOSVersionInfoSize = sizeof(info);
  auto* asked = reinterpret_cast<OSVERSIONINFOW*>(&info);
  ASSERT_TRUE(GetVersionEx(asked));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
  EXPECT_EQ(info.szCSDVersion[0], L'\0');

  OSVERSIONINFOEXW seven{};
  seven.dwMajorVersion = 6;
  seven.dwMinorVersion = 1;
  seven.dwBuildNumber = 7601;
  seven.dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::wcscpy(seven.szCSDVersion, L"Service Pack 1");
  // `seven` has a size of 0, yet later calls through `asked` still succeed, so an answer must
  // leave the caller's own size field in place.
  testing::SetVersionInfo(seven);
  ASSERT_TRUE(GetVersionEx(asked));
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_STREQ(info.szCSDVersion, L"Service Pack 1");
  // The override holds for every later query, so it is withdrawn before the default is checked
  // again.
  testing::ResetVersionInfo();
  ASSERT_TRUE(GetVersionEx(asked));
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_FALSE(GetVersionEx(nullptr));
  // The short record gets the short answer; other sizes are refused.
  OSVERSIONINFOW shortInfo{};
  shortInfo.dwOSVersionInfoSize = sizeof(shortInfo);
  ASSERT_TRUE(GetVersionExW(&shortInfo));
  EXPECT_EQ(shortInfo.dwMajorVersion, 10u);
  EXPECT_EQ(shortInfo.dwOSVersionInfoSize, sizeof(shortInfo));
  shortInfo.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExW(&shortInfo));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  EXPECT_GE(system.dwNumberOfProcessors, 1u);
#if defined(__x86_64__)
  EXPECT_EQ(system.wProcessorArchitecture, 9);
#endif
}

TEST(ClockTest, PerformanceCounterCountsHundredNanosecondsWithTheTickCount) {
  LARGE_INTEGER frequency{};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 10000000);
  LARGE_INTEGER before{};
  LARGE_INTEGER after{};
  const DWORD tickBefore = GetTickCount();
  const DWORD timeBefore = timeGetTime();
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  Sleep(20);
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  // At 10,000,000 counts per second, 1 ms is 10000 counts: the 20 ms sleep should give about
  // 200000, and 190000 is accepted.
  EXPECT_GE(after.QuadPart - before.QuadPart, 19 * 10000);
  EXPECT_LT(after.QuadPart - before.QuadPart, 5000 * 10000);
  // Unsigned subtraction stays right even if the tick count wraps during the sleep: from
  // 0xFFFFFFF0 to 0x10 is 32 ms.
  EXPECT_GE(GetTickCount() - tickBefore, 19u);
  EXPECT_GE(timeGetTime() - timeBefore, 19u);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

using ComTest = KernelTest;

TEST_F(ComTest, InitialisationIsCountedPerThreadAndMode) {
  // A fresh thread starts with no COM initialisation, whatever the test runner's thread has done.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(testing::ComInitializedThreads(), 1);
    // S_FALSE is a success too and needs its own CoUninitialize, while RPC_E_CHANGED_MODE adds
    // nothing. This thread therefore owes two calls, and the first of them leaves it counted as
    // initialised.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    std::thread([] {
      // A different mode is accepted here because the mode belongs to the thread and not to the
      // process.
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "other thread";
      EXPECT_EQ(testing::ComInitializedThreads(), 2);
      CoUninitialize();
    }).join();
    CoUninitialize();
    EXPECT_EQ(testing::ComInitializedThreads(), 1) << "one success still outstanding";
    CoUninitialize();
    EXPECT_EQ(testing::ComInitializedThreads(), 0);
    CoUninitialize();  // unbalanced: ignored
    // The other mode works now because the count reached 0; the surplus call above must not have
    // pushed it below that.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "mode free again";
    CoUninitialize();
  }).join();
}

using LibraryTest = KernelTest;

TEST_F(LibraryTest, OnlyTheProbedSystemLibrariesLoad) {
  // Library names ignore case, unlike the function names looked up further down.
  HMODULE kernel32 = LoadLibraryA("KERNEL32.DLL");
  HMODULE avrt = LoadLibraryA("avrt.dll");
  ASSERT_NE(kernel32, nullptr);
  ASSERT_NE(avrt, nullptr);
  EXPECT_EQ(testing::LiveLibraryHandles(), 2);
  EXPECT_EQ(LoadLibraryA("user32.dll"), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);

  EXPECT_NE(GetProcAddress(kernel32, "InitializeSRWLock"), nullptr);
  EXPECT_NE(GetProcAddress(kernel32, "GetNativeSystemInfo"), nullptr);
  EXPECT_EQ(GetProcAddress(kernel32, "initializesrwlock"), nullptr) << "names are exact";
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(kernel32, "AvSetMmThreadPriority"), nullptr) << "other library";
  EXPECT_EQ(GetProcAddress(kernel32, nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "InitializeSRWLock"), nullptr);

  testing::HideFunction("InitializeSRWLock", true);
  // Hiding takes effect on a library that is already loaded, and only for the function named.
  EXPECT_EQ(GetProcAddress(kernel32, "InitializeSRWLock"), nullptr);
  EXPECT_NE(GetProcAddress(kernel32, "AcquireSRWLockExclusive"), nullptr);
  testing::HideFunction("InitializeSRWLock", false);
  EXPECT_NE(GetProcAddress(kernel32, "InitializeSRWLock"), nullptr);

  EXPECT_TRUE(FreeLibrary(kernel32));
  EXPECT_TRUE(FreeLibrary(avrt));
  EXPECT_FALSE(FreeLibrary(avrt)) << "freed once too often";
  // The handle's value is unchanged, but the lookup must notice that its library has been freed.
  EXPECT_EQ(GetProcAddress(avrt, "AvSetMmThreadPriority"), nullptr) << "unloaded";
}

TEST_F(LibraryTest, MmcssRegistrationLastsUntilReverted) {
  HMODULE avrt = LoadLibraryA("Avrt.dll");
  auto setCharacteristics = sonavel::LookUpFunction<sonavel::AvSetMmThreadCharacteristicsAFn>(
      avrt, "AvSetMmThreadCharacteristicsA");
  auto setPriority =
      sonavel::LookUpFunction<sonavel::AvSetMmThreadPriorityFn>(avrt, "AvSetMmThreadPriority");
  auto revert = sonavel::LookUpFunction<sonavel::AvRevertMmThreadCharacteristicsFn>(
      avrt, "AvRevertMmThreadCharacteristics");
  ASSERT_NE(setCharacteristics, nullptr);
  ASSERT_NE(setPriority, nullptr);
  ASSERT_NE(revert, nullptr);

  // Counted after the library is loaded, so any difference would come from the registration alone.
  const int kernelObjects = testing::LiveKernelObjects();
  DWORD taskIndex = 0;
  HANDLE task = setCharacteristics("Pro Audio", &taskIndex);
  ASSERT_NE(task, nullptr);
  EXPECT_NE(taskIndex, 0u);
  EXPECT_EQ(testing::LiveMmcssRegistrations(), 1);
  EXPECT_EQ(testing::LiveKernelObjects(), kernelObjects) << "not a kernel handle";
  EXPECT_FALSE(CloseHandle(task));
  EXPECT_TRUE(setPriority(task, AVRT_PRIORITY_CRITICAL));
  // 7 is outside the priority values, and a valid registration does not make it acceptable.
  EXPECT_FALSE(setPriority(task, static_cast<AVRT_PRIORITY>(7)));
  EXPECT_TRUE(revert(task));
  EXPECT_EQ(testing::LiveMmcssRegistrations(), 0);
  // Reverting ends the registration, so the same handle is refused for a second revert and for a
  // priority change.
  EXPECT_FALSE(revert(task));
  EXPECT_FALSE(setPriority(task, AVRT_PRIORITY_HIGH));

  EXPECT_EQ(setCharacteristics("No Such Task", &taskIndex), nullptr);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);

  testing::HideFunction("AvSetMmThreadCharacteristicsA", true);
  EXPECT_EQ(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"), nullptr);
  // Undone before the test ends, as the setting would otherwise hide the function from later tests
  // too.
  testing::HideFunction("AvSetMmThreadCharacteristicsA", false);
  FreeLibrary(avrt);
}

}  // namespace
}  // namespace platform
}  // namespace sonavel
