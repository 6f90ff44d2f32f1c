// A private directory for one test, removed with everything in it afterwards.
#ifndef SONAVEL_TESTS_UNIT_SYSTEM_TEMP_DIR_H_
#define SONAVEL_TESTS_UNIT_SYSTEM_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sonavel {
namespace test {

class TempDir {
 public:
  TempDir() {
    // The dot in the name is deliberate: file names are split at their extension only.
    std::string pattern = (std::filesystem::temp_directory_path() / "sonavel.system.XXXXXX");
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const { return path_ + "/" + name; }

  static std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void Write(const std::string& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_SYSTEM_TEMP_DIR_H_
