/*
 * Converts text between wide characters and UTF-8 in both directions and checks the lengths,
 * terminators and last-error codes. The round trip works in two steps: a call without an output
 * buffer returns the size needed, and a second call fills a buffer of that size. Refused input
 * gives 0, and the reason is read from the calling thread's last-error value.
 */
#include <string>
#include <thread>

#include "kernel_test_support.h"

namespace sonavel {
namespace platform {
namespace {

TEST(TextTest, RoundTripsEveryPlane) {
  const std::wstring wide = L"Lautsprecher \u00e9\u20ac \U0001F50A";
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(needed, 13 + 2 + 3 + 1 + 4 + 1);  // ASCII, 2-, 3-, 1-, 4-byte forms, terminator
  std::string utf8(needed, '\0');
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &utf8[0], needed, nullptr, nullptr),
            needed);
  EXPECT_EQ(utf8.back(), '\0') << "the terminator is converted";
  EXPECT_EQ(utf8.compare(0, 13, "Lautsprecher "), 0);

  const int wideNeeded = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  // The input length of -1 includes the terminator, hence the extra one. Using wide.size() keeps
  // the check right whether the emoji takes one wchar_t or a surrogate pair.
  ASSERT_EQ(wideNeeded, static_cast<int>(wide.size()) + 1);
  std::wstring back(wideNeeded, L'\0');
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &back[0], wideNeeded), wideNeeded);
  back.pop_back();
  EXPECT_EQ(back, wide);

  // An explicit length converts just those units, no terminator.
  char three[3];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"abc", 3, three, 3, nullptr, nullptr), 3);
}

TEST(TextTest, TooSmallOutputFails) {
  char out[4];
  // Cleared first so that the code checked below must come from the failed conversion.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"abcd", -1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  wchar_t wide[2];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(TextTest, InvalidInputFails) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Well-formed bit patterns can still be invalid: ED A0 80 would decode to U+D800, a surrogate,
  // and F4 90 80 80 to U+110000, one past the last code point.
  const Case cases[] = {
      {"stray continuation", "a\x80"},         {"cut sequence", "\xE2\x82"},
      {"overlong slash", "\xC0\xAF"},          {"surrogate", "\xED\xA0\x80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"}, {"invalid lead", "\xFF"},
  };
  wchar_t out[8];
  for (const Case& c : cases) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(
        MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), static_cast<int>(c.bytes.size()), out, 8),
        0)
        << c.name;
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << c.name;
  }
  const wchar_t badWide[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  char utf8[8];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, badWide, -1, utf8, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, utf8, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A length of 0 is refused rather than read as empty text.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a", 0, utf8, 8, nullptr, nullptr), 0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4), 0);
}

TEST(TextTest, LastErrorBelongsToTheThread) {
  SetLastError(ERROR_INVALID_HANDLE);
  // Starts non-zero, so the ERROR_SUCCESS seen below must have been stored by the new thread.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform
}  // namespace sonavel
