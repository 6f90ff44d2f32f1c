// The server's names and descriptions (UTF-8) as the platform's wide strings, and back.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_TEXT_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_TEXT_H_

#include <string>

#include "platform/core_audio/core_audio.h"

namespace sonavel::platform::pulse {

// The server's UTF-8; should a name not be valid UTF-8, its bytes still make a usable id.
std::wstring WideFromUtf8(const std::string& utf8);

// Empty for null or text that is not valid.
std::string Utf8FromWide(const wchar_t* wide);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_TEXT_H_
