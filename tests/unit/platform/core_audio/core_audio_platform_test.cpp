/*
 * Checks the COM groundwork that the audio front stands on: reference counting, task memory,
 * property values, error texts and the creation of a device enumerator. The live counters for
 * objects and task blocks are shared by the whole process, so the tests read them first and
 * compare differences instead of absolute numbers. The enumerator test installs a fake backend,
 * drives it through the public interfaces and counts which calls get through. It must remove that
 * backend at the end, because the installed backend is global too.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <string>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/core_audio/result_codes.h"

namespace sonavel::platform {
namespace {

// Released, never deleted through IUnknown (the system's has no virtual destructor).
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
// The smallest object that can be counted. Its destructor sets a flag owned by the test, so
// deletion can be seen without touching freed memory.
class Counted final : public IUnknown, public RefCountedObject {
 public:
  explicit Counted(bool* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { *destroyed_ = true; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

 private:
  // Points at a local variable of the test, which must outlive the object.
  bool* destroyed_;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

TEST(RefCountedObjectTest, CountsLiveObjectsAndDeletesAtTheLastRelease) {
  const int before = testing::LiveCoreAudioObjects();
  bool destroyed = false;
  IUnknown* object = new Counted(&destroyed);
  EXPECT_EQ(testing::LiveCoreAudioObjects(), before + 1);
  // A new object already holds one reference, its creator's, so the first AddRef gives 2 and two
  // releases are needed to reach 0.
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(testing::LiveCoreAudioObjects(), before);
}

TEST(CoTaskMemTest, CountsBlocksUntilFreed) {
  const int before = testing::LiveCoTaskAllocations();
  void* block = CoTaskMemAlloc(16);
  // A request for zero bytes still yields a real block that is counted and must be freed, hence
  // before + 2 below.
  void* empty = CoTaskMemAlloc(0);
  ASSERT_NE(block, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(testing::LiveCoTaskAllocations(), before + 2);
  CoTaskMemFree(block);
  CoTaskMemFree(empty);
  // Freeing null must leave the counter alone: two blocks were made and two freed, so a third
  // decrement would end at before - 1.
  CoTaskMemFree(nullptr);
  EXPECT_EQ(testing::LiveCoTaskAllocations(), before);
}

TEST(PropVariantTest, ClearFreesTheStringAndEmptiesTheValue) {
  const int before = testing::LiveCoTaskAllocations();
  PROPVARIANT value;
  PropVariantInit(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  value.vt = VT_LPWSTR;
  // The value now owns the block, and PropVariantClear must free it. The characters can stay unset
  // because nothing reads them.
  value.pwszVal = static_cast<wchar_t*>(CoTaskMemAlloc(4 * sizeof(wchar_t)));
  EXPECT_EQ(PropVariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(value.pwszVal, nullptr);
  EXPECT_EQ(testing::LiveCoTaskAllocations(), before);
  EXPECT_EQ(PropVariantClear(&value), S_OK);  // twice is harmless
}

TEST(FormatMessageTest, GivesEnglishTextsWithoutTrailingSpace) {
  const HRESULT codes[] = {S_OK,
                           E_POINTER,
                           E_FAIL,
                           E_UNEXPECTED,
                           E_INVALIDARG,
                           E_NOTFOUND,
                           REGDB_E_CLASSNOTREG,
                           CO_E_NOTINITIALIZED,
                           AUDCLNT_E_NOT_INITIALIZED,
                           AUDCLNT_E_DEVICE_INVALIDATED,
                           AUDCLNT_E_UNSUPPORTED_FORMAT,
                           AUDCLNT_E_BUFFER_ERROR,
                           AUDCLNT_S_BUFFER_EMPTY,
                           static_cast<HRESULT>(ERROR_PROC_NOT_FOUND)};
  for (const HRESULT code : codes) {
    wchar_t text[256];
    const DWORD length = FormatMessageW(code, text, 256);
    ASSERT_GT(length, 0u) << std::hex << code;
    // The returned length leaves out the terminator, so text[length - 1] is the last visible
    // character.
    EXPECT_EQ(std::wcslen(text), length);
    EXPECT_NE(text[length - 1], L' ');
    EXPECT_NE(text[length - 1], L'\n');
  }
  wchar_t text[256];
  ASSERT_GT(FormatMessageW(AUDCLNT_E_DEVICE_INVALIDATED, text, 256), 0u);
  EXPECT_NE(std::wstring(text).find(L"unplugged"), std::wstring::npos);
}

TEST(FormatMessageTest, FailsForUnknownCodesAndSmallBuffers) {
  // Starts as "x" so that the empty string checked below proves the failing call wrote the
  // terminator.
  wchar_t text[8] = L"x";
  EXPECT_EQ(FormatMessageW(MakeResult(0x8123ABCD), text, 8), 0u);
  EXPECT_EQ(text[0], L'\0');
  // The text needs more than seven characters and a terminator. The call fails and sets the last
  // error instead of handing back a cut text.
  EXPECT_EQ(FormatMessageW(AUDCLNT_E_DEVICE_INVALIDATED, text, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessageW(E_FAIL, nullptr, 8), 0u);
}

// A backend with no endpoints that counts the questions it is asked.
class FakeBackend final : public AudioBackend {
 public:
  const char* Name() const override { return "fake"; }
  // Reports success and leaves the list as it came, which the front turns into a collection of
  // zero devices.
  HRESULT Endpoints(EDataFlow, DWORD, EndpointList*) override {
    ++calls;
    return S_OK;
  }
  HRESULT DefaultEndpoint(EDataFlow, ERole, std::shared_ptr<BackendEndpoint>*) override {
    ++calls;
    return E_NOTFOUND;
  }
  HRESULT FindEndpoint(const std::wstring&, std::shared_ptr<BackendEndpoint>*) override {
    ++calls;
    return E_NOTFOUND;
  }
  int calls = 0;
};

TEST(CoCreateInstanceTest, HandsOutAnEnumeratorOverTheInstalledBackend) {
  // The test keeps its own reference so that it can read calls while the backend is installed.
  auto backend = std::make_shared<FakeBackend>();
  InstallAudioBackend(backend);
  IMMDeviceEnumerator* enumerator = nullptr;
  ASSERT_EQ(
      platform::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                 IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)),
      S_OK);
  IMMDeviceCollection* devices = nullptr;
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &devices), S_OK);
  UINT count = 1;
  EXPECT_EQ(devices->GetCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // Asking for both directions is one question to the backend, not one per direction, and GetCount
  // does not ask again.
  EXPECT_EQ(backend->calls, 1);
  // Arguments the front refuses never reach the backend.
  IMMDeviceCollection* refused = reinterpret_cast<IMMDeviceCollection*>(1);
  EXPECT_EQ(enumerator->EnumAudioEndpoints(eAll, 0, &refused), E_INVALIDARG);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eAll, eConsole, nullptr), E_POINTER);
  EXPECT_EQ(backend->calls, 1);
  void* unknown = nullptr;
  EXPECT_EQ(enumerator->QueryInterface(IID_IUnknown, &unknown), S_OK);
  // COM identity: asking for IUnknown must give the object's own IUnknown pointer.
  EXPECT_EQ(unknown, static_cast<void*>(static_cast<IUnknown*>(enumerator)));
  EXPECT_EQ(enumerator->QueryInterface(IID_IAudioClient, &unknown), E_NOINTERFACE);
  EXPECT_EQ(unknown, nullptr);
  // The successful QueryInterface added a reference and the refused one did not, so the count goes
  // from 2 to 1 and then to 0.
  EXPECT_EQ(enumerator->Release(), 1u);
  EXPECT_EQ(enumerator->Release(), 0u);
  // The collection is released after the enumerator is gone, so it must not depend on the
  // enumerator staying alive.
  EXPECT_EQ(devices->Release(), 0u);

  // Only a non-null address for the outer object. It is no real IUnknown, so the call must refuse
  // aggregation without using it.
  int outer = 0;
  EXPECT_EQ(platform::CoCreateInstance(
                CLSID_MMDeviceEnumerator, reinterpret_cast<IUnknown*>(&outer), CLSCTX_ALL,
                IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&enumerator)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(platform::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                       IID_IMMDeviceEnumerator, nullptr),
            E_POINTER);
#ifndef _WIN32  // on Windows other classes are the system's COM's to make
  EXPECT_EQ(
      platform::CoCreateInstance(IID_IAudioClient, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                 reinterpret_cast<void**>(&enumerator)),
      REGDB_E_CLASSNOTREG);
#endif
  InstallAudioBackend(nullptr);
}

}  // namespace
}  // namespace sonavel::platform
