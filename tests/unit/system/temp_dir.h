// A private directory for one test, removed with everything in it afterwards.
#ifndef SONAVEL_TESTS_UNIT_SYSTEM_TEMP_DIR_H_
#define SONAVEL_TESTS_UNIT_SYSTEM_TEMP_DIR_H_

#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#endif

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
#ifdef _WIN32
    // No mkdtemp: a name from the process id and a counter, taken when the folder is new.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::filesystem::path candidate =
          std::filesystem::temp_directory_path() /
          ("sonavel.system." + std::to_string(::GetCurrentProcessId()) + "." +
           std::to_string(serial.fetch_add(1)));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate.string();
      }
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "sonavel.system.XXXXXX");
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
#endif
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(const std::string& name) const {
    return path_ + "/" + name;
  }

  static std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A file written in text mode, read the same way (Windows writes its lines with "\r\n").
  static std::string ReadText(const std::string& file) {
    std::ifstream in(file);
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
