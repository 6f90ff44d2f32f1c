#include "sonavel-capture/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

namespace sonavel_capture {
namespace {

bool Identify(const std::string& path, struct stat* info) {
  if (path.empty()) {
    return false;
  }
  if (path == "-") {
    return fstat(STDOUT_FILENO, info) == 0;
  }
  return stat(path.c_str(), info) == 0;
}

}  // namespace

bool SameRegularFile(const std::string& a, const std::string& b) {
  struct stat first = {};
  struct stat second = {};
  return Identify(a, &first) && Identify(b, &second) && S_ISREG(first.st_mode) &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace sonavel_capture
