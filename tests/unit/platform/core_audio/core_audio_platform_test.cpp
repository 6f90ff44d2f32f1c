#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <string>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/core_audio/result_codes.h"

namespace sonavel::platform {
namespace {

class Counted final : public IUnknown, public RefCountedObject {
 public:
  explicit Counted(bool* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { *destroyed_ = true; }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

 private:
  bool* destroyed_;
};

TEST(RefCountedObjectTest, CountsLiveObjectsAndDeletesAtTheLastRelease) {
  const int before = testing::LiveCoreAudioObjects();
  bool destroyed = false;
  IUnknown* object = new Counted(&destroyed);
  EXPECT_EQ(testing::LiveCoreAudioObjects(), before + 1);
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
  void* empty = CoTaskMemAlloc(0);
  ASSERT_NE(block, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(testing::LiveCoTaskAllocations(), before + 2);
  CoTaskMemFree(block);
  CoTaskMemFree(empty);
  CoTaskMemFree(nullptr);
  EXPECT_EQ(testing::LiveCoTaskAllocations(), before);
}

TEST(PropVariantTest, ClearFreesTheStringAndEmptiesTheValue) {
  const int before = testing::LiveCoTaskAllocations();
  PROPVARIANT value;
  PropVariantInit(&value);
  EXPECT_EQ(value.vt, VT_EMPTY);
  value.vt = VT_LPWSTR;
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
    EXPECT_EQ(std::wcslen(text), length);
    EXPECT_NE(text[length - 1], L' ');
    EXPECT_NE(text[length - 1], L'\n');
  }
  wchar_t text[256];
  ASSERT_GT(FormatMessageW(AUDCLNT_E_DEVICE_INVALIDATED, text, 256), 0u);
  EXPECT_NE(std::wstring(text).find(L"unplugged"), std::wstring::npos);
}

TEST(FormatMessageTest, FailsForUnknownCodesAndSmallBuffers) {
  wchar_t text[8] = L"x";
  EXPECT_EQ(FormatMessageW(MakeResult(0x8123ABCD), text, 8), 0u);
  EXPECT_EQ(text[0], L'\0');
  EXPECT_EQ(FormatMessageW(AUDCLNT_E_DEVICE_INVALIDATED, text, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(FormatMessageW(E_FAIL, nullptr, 8), 0u);
}

class FakeBackend final : public AudioBackend {
 public:
  const char* Name() const override { return "fake"; }
  HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) override {
    ++calls;
    *enumerator = nullptr;
    return E_NOTIMPL;
  }
  int calls = 0;
};

TEST(CoCreateInstanceTest, AsksTheInstalledBackend) {
  auto backend = std::make_shared<FakeBackend>();
  InstallAudioBackend(backend);
  EXPECT_STREQ(CurrentAudioBackend()->Name(), "fake");
  IMMDeviceEnumerator* enumerator = nullptr;
  EXPECT_EQ(CoCreateInstance(ClassId::kMMDeviceEnumerator, nullptr, CLSCTX_ALL, &enumerator),
            E_NOTIMPL);
  EXPECT_EQ(backend->calls, 1);
  int outer = 0;
  EXPECT_EQ(CoCreateInstance(ClassId::kMMDeviceEnumerator, &outer, CLSCTX_ALL, &enumerator),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(ClassId::kMMDeviceEnumerator, nullptr, CLSCTX_ALL, nullptr),
            E_POINTER);
  EXPECT_EQ(backend->calls, 1);
}

TEST(CoCreateInstanceTest, WithoutABackendNoEnumeratorExists) {
  // This test binary links no backend: the automatic choice has nothing to choose from.
  InstallAudioBackend(nullptr);
  EXPECT_STREQ(CurrentAudioBackend()->Name(), "none");
  IMMDeviceEnumerator* enumerator = reinterpret_cast<IMMDeviceEnumerator*>(1);
  EXPECT_EQ(CoCreateInstance(ClassId::kMMDeviceEnumerator, nullptr, CLSCTX_ALL, &enumerator),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(enumerator, nullptr);
  InstallAudioBackend(nullptr);
}

}  // namespace
}  // namespace sonavel::platform
