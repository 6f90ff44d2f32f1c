#include "platform/sim/wide_text.h"

#include "platform/core_audio/core_audio.h"

namespace sonavel::platform::sim {

bool WideFromUtf8(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) {
    return true;
  }
  const int length = static_cast<int>(text.size());
  // Invalid UTF-8 is refused, not replaced (the system replaces it without the flag).
  const int needed =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) {
    return false;
  }
  wide->resize(static_cast<size_t>(needed));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &(*wide)[0],
                             needed) == needed;
}

}  // namespace sonavel::platform::sim
