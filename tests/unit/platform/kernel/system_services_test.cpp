#include <cstring>
#include <thread>

#include "kernel_test_support.h"

namespace sonavel {
namespace platform {
namespace {

TEST(SmallServicesTest, BeepIsSilentButCounted) {
  testing::ResetBeepCount();
  EXPECT_TRUE(Beep(0, 50));
  EXPECT_TRUE(Beep(440, 50));
  EXPECT_EQ(testing::BeepCount(), 2u);
  testing::ResetBeepCount();
  EXPECT_EQ(testing::BeepCount(), 0u);
}

TEST(SmallServicesTest, KeyPressIsReportedOnceOnTheNextQuery) {
  EXPECT_EQ(GetAsyncKeyState('A'), 0);
  testing::PressKey('A');
  EXPECT_EQ(GetAsyncKeyState('B'), 0);
  EXPECT_EQ(GetAsyncKeyState('A') & 1, 1);
  EXPECT_EQ(GetAsyncKeyState('A'), 0);
  EXPECT_EQ(GetAsyncKeyState(-1), 0);
  EXPECT_EQ(GetAsyncKeyState(100000), 0);
}

TEST(SmallServicesTest, VersionIsAModernNtWorkstationUnlessATestSaysOtherwise) {
  OsVersionInfo info{};
  ASSERT_TRUE(GetVersionEx(&info));
  EXPECT_EQ(info.platformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.majorVersion, 10u);
  EXPECT_EQ(info.productType, VER_NT_WORKSTATION);
  EXPECT_EQ(info.servicePack[0], L'\0');

  OsVersionInfo seven{};
  seven.majorVersion = 6;
  seven.minorVersion = 1;
  seven.buildNumber = 7601;
  seven.platformId = VER_PLATFORM_WIN32_NT;
  std::wcscpy(seven.servicePack, L"Service Pack 1");
  testing::SetVersionInfo(seven);
  ASSERT_TRUE(GetVersionEx(&info));
  EXPECT_EQ(info.minorVersion, 1u);
  EXPECT_STREQ(info.servicePack, L"Service Pack 1");
  testing::ResetVersionInfo();
  ASSERT_TRUE(GetVersionEx(&info));
  EXPECT_EQ(info.majorVersion, 10u);
  EXPECT_FALSE(GetVersionEx(nullptr));

  SystemInfo system{};
  GetNativeSystemInfo(&system);
  EXPECT_GE(system.numberOfProcessors, 1u);
#if defined(__x86_64__)
  EXPECT_EQ(system.processorArchitecture, 9);
#endif
}

TEST(ClockTest, PerformanceCounterCountsHundredNanosecondsWithTheTickCount) {
  int64_t frequency = 0;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency, 10000000);
  int64_t before = 0;
  int64_t after = 0;
  const DWORD tickBefore = GetTickCount();
  const DWORD timeBefore = timeGetTime();
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  Sleep(20);
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  EXPECT_GE(after - before, 19 * 10000);
  EXPECT_LT(after - before, 5000 * 10000);
  EXPECT_GE(GetTickCount() - tickBefore, 19u);
  EXPECT_GE(timeGetTime() - timeBefore, 19u);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

using ComTest = KernelTest;

TEST_F(ComTest, InitialisationIsCountedPerThreadAndMode) {
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(testing::ComInitializedThreads(), 1);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    std::thread([] {
      EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "other thread";
      EXPECT_EQ(testing::ComInitializedThreads(), 2);
      CoUninitialize();
    }).join();
    CoUninitialize();
    EXPECT_EQ(testing::ComInitializedThreads(), 1) << "one success still outstanding";
    CoUninitialize();
    EXPECT_EQ(testing::ComInitializedThreads(), 0);
    CoUninitialize();  // unbalanced: ignored
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "mode free again";
    CoUninitialize();
  }).join();
}

using LibraryTest = KernelTest;

TEST_F(LibraryTest, OnlyTheProbedSystemLibrariesLoad) {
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
  EXPECT_EQ(GetProcAddress(kernel32, "InitializeSRWLock"), nullptr);
  EXPECT_NE(GetProcAddress(kernel32, "AcquireSRWLockExclusive"), nullptr);
  testing::HideFunction("InitializeSRWLock", false);
  EXPECT_NE(GetProcAddress(kernel32, "InitializeSRWLock"), nullptr);

  EXPECT_TRUE(FreeLibrary(kernel32));
  EXPECT_TRUE(FreeLibrary(avrt));
  EXPECT_FALSE(FreeLibrary(avrt)) << "freed once too often";
  EXPECT_EQ(GetProcAddress(avrt, "AvSetMmThreadPriority"), nullptr) << "unloaded";
}

TEST_F(LibraryTest, MmcssRegistrationLastsUntilReverted) {
  HMODULE avrt = LoadLibraryA("Avrt.dll");
  auto setCharacteristics = reinterpret_cast<AvSetMmThreadCharacteristicsAFn>(
      GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"));
  auto setPriority =
      reinterpret_cast<AvSetMmThreadPriorityFn>(GetProcAddress(avrt, "AvSetMmThreadPriority"));
  auto revert = reinterpret_cast<AvRevertMmThreadCharacteristicsFn>(
      GetProcAddress(avrt, "AvRevertMmThreadCharacteristics"));
  ASSERT_NE(setCharacteristics, nullptr);
  ASSERT_NE(setPriority, nullptr);
  ASSERT_NE(revert, nullptr);

  const int kernelObjects = testing::LiveKernelObjects();
  DWORD taskIndex = 0;
  HANDLE task = setCharacteristics("Pro Audio", &taskIndex);
  ASSERT_NE(task, nullptr);
  EXPECT_NE(taskIndex, 0u);
  EXPECT_EQ(testing::LiveMmcssRegistrations(), 1);
  EXPECT_EQ(testing::LiveKernelObjects(), kernelObjects) << "not a kernel handle";
  EXPECT_FALSE(CloseHandle(task));
  EXPECT_TRUE(setPriority(task, AVRT_PRIORITY_CRITICAL));
  EXPECT_FALSE(setPriority(task, static_cast<AVRT_PRIORITY>(7)));
  EXPECT_TRUE(revert(task));
  EXPECT_EQ(testing::LiveMmcssRegistrations(), 0);
  EXPECT_FALSE(revert(task));
  EXPECT_FALSE(setPriority(task, AVRT_PRIORITY_HIGH));

  EXPECT_EQ(setCharacteristics("No Such Task", &taskIndex), nullptr);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);

  testing::HideFunction("AvSetMmThreadCharacteristicsA", true);
  EXPECT_EQ(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsA"), nullptr);
  testing::HideFunction("AvSetMmThreadCharacteristicsA", false);
  FreeLibrary(avrt);
}

}  // namespace
}  // namespace platform
}  // namespace sonavel
