/*
 * Decides whether two paths lead to one regular file by comparing what the file system records
 * about them, not their text. POSIX builds compare the device and inode numbers from stat; Windows
 * builds open each file and compare volume serial number and file index. A path that is empty or
 * cannot be looked up matches nothing, so the answer can change once a file has been created.
 */
#include "sonavel-capture/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace sonavel_capture {
namespace {

#ifdef _WIN32
// The C runtime's stat has no inode numbers on Windows (st_ino is 0 for every file): a file is
// known by its volume's serial number and its index on the volume.
struct Identity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
};

// Directories, pipes and consoles are turned away here, which does the work of S_ISREG on the
// other platforms. An invalid handle is accepted as input and gives false, so callers pass on the
// result of an open unchecked.
bool IdentifyHandle(HANDLE handle, Identity* identity) {
  BY_HANDLE_FILE_INFORMATION info = {};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(handle) != FILE_TYPE_DISK) {
    return false;
  }
  identity->volume = info.dwVolumeSerialNumber;
  identity->indexHigh = info.nFileIndexHigh;
  identity->indexLow = info.nFileIndexLow;
  return true;
}

bool IdentifyRegularFile(const std::string& path, Identity* identity) {
  if (path.empty()) {
    return false;
  }
  if (path == "-") {
    return IdentifyHandle(reinterpret_cast<HANDLE>(_get_osfhandle(STDOUT_FILENO)), identity);
  }
  // Access 0 asks for the file's attributes only, and the full sharing mode avoids a conflict with
  // handles already open for reading, writing or deletion.
  const HANDLE file =
      ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool known = IdentifyHandle(file, identity);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
  }
  return known;
}
#endif

#ifndef _WIN32
bool Identify(const std::string& path, struct stat* info) {
  if (path.empty()) {
    return false;
  }
  // Looking at the descriptor finds the file behind a shell redirection, so "-" can match a file
  // named by its path.
  if (path == "-") {
    return fstat(STDOUT_FILENO, info) == 0;
  }
  return stat(path.c_str(), info) == 0;
}
#endif

}  // namespace

bool SameRegularFile(const std::string& a, const std::string& b) {
#ifdef _WIN32
  Identity first;
  Identity second;
  return IdentifyRegularFile(a, &first) && IdentifyRegularFile(b, &second) &&
         first.volume == second.volume && first.indexHigh == second.indexHigh &&
         first.indexLow == second.indexLow;
#else
  struct stat first = {};
  struct stat second = {};
  // One S_ISREG test is enough: equal device and inode numbers mean that the second is the same
  // file.
  return Identify(a, &first) && Identify(b, &second) && S_ISREG(first.st_mode) &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
#endif
}

}  // namespace sonavel_capture
