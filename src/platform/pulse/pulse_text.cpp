/*
 * Converts between UTF-8 and wide strings in two passes, one to measure and one to fill.
 */
#include "platform/pulse/pulse_text.h"

namespace sonavel::platform::pulse {

std::wstring WideFromUtf8(const std::string& utf8) {
  // A length of -1 makes the count include the terminator: "abc" measures 4 and is cut to 3 at the
  // end.
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring converted;
  if (length > 0) {
    converted.resize(static_cast<size_t>(length));
    length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &converted[0], length);
  }
  if (length <= 0) {
    converted.assign(utf8.begin(), utf8.end());
    // Going through unsigned char keeps byte 0xE9 as 0x00E9; a signed char would be sign-extended
    // when widened.
    for (wchar_t& unit : converted) {
      unit = static_cast<wchar_t>(static_cast<unsigned char>(unit));
    }
    return converted;
  }
  converted.resize(static_cast<size_t>(length - 1));  // without the terminator
  return converted;
}

std::string Utf8FromWide(const wchar_t* wide) {
  if (wide == nullptr) {
    return {};
  }
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return {};
  }
  std::string utf8(static_cast<size_t>(length), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr) <= 0) {
    return {};
  }
  utf8.resize(static_cast<size_t>(length - 1));  // without the terminator
  return utf8;
}

}  // namespace sonavel::platform::pulse
