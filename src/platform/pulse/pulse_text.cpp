#include "platform/pulse/pulse_text.h"

#include <algorithm>
#include <vector>

namespace sonavel::platform::pulse {

LPWSTR NewWideString(const std::string& utf8) {
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::vector<wchar_t> converted;
  if (length > 0) {
    converted.resize(static_cast<size_t>(length));
    length = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, converted.data(), length);
  }
  if (length <= 0) {
    // The server hands out UTF-8; should a name not be, its bytes still make a usable id.
    converted.assign(utf8.begin(), utf8.end());
    for (wchar_t& unit : converted) {
      unit = static_cast<wchar_t>(static_cast<unsigned char>(unit));
    }
    converted.push_back(L'\0');
  }
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(converted.size() * sizeof(wchar_t)));
  if (copy == nullptr) {
    return nullptr;
  }
  std::copy(converted.begin(), converted.end(), copy);
  return copy;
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
