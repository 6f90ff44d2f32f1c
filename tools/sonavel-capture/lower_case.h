// Letter case folding for matching names given on the command line.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_LOWER_CASE_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_LOWER_CASE_H_

#include <algorithm>
#include <cctype>
#include <string>

namespace sonavel_capture {

// `text` with its ASCII letters in lower case (names are matched ignoring case).
inline std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_LOWER_CASE_H_
