// Compares a text with a shape: '9' stands for a digit, '_' for a digit or a blank, 'M' for a
// letter; any other character for itself.
#ifndef SONAVEL_TESTS_UNIT_SYSTEM_TEXT_SHAPE_H_
#define SONAVEL_TESTS_UNIT_SYSTEM_TEXT_SHAPE_H_

#include <cctype>
#include <string>

namespace sonavel {
namespace test {

inline bool HasShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (shape[i]) {
      case '9':
        if (!isdigit(c)) {
          return false;
        }
        break;
      case '_':
        if (!isdigit(c) && c != ' ') {
          return false;
        }
        break;
      case 'M':
        if (!isalpha(c)) {
          return false;
        }
        break;
      default:
        if (text[i] != shape[i]) {
          return false;
        }
    }
  }
  return true;
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_SYSTEM_TEXT_SHAPE_H_
