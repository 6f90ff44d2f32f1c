// UTF-8 configuration text to the wide strings the Core Audio interface hands out.
#ifndef SONAVEL_PLATFORM_SIM_WIDE_TEXT_H_
#define SONAVEL_PLATFORM_SIM_WIDE_TEXT_H_

#include <string>

namespace sonavel::platform::sim {

// False for text that is not valid UTF-8.
bool WideFromUtf8(const std::string& text, std::wstring* wide);

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_WIDE_TEXT_H_
