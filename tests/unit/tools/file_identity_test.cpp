/*
 * Checks that two paths are judged by the file they lead to and not by their text: relative,
 * dotted and linked spellings match, while a different, missing or empty path or a device does
 * not. The test creates two files and enters their directory so that the relative spellings
 * resolve. Both files are empty, so equal contents count for nothing.
 */
#include "sonavel-capture/file_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace sonavel_capture {
namespace {

TEST(FileIdentityTest, OneFileUnderEverySpelling) {
  const std::string directory = ::testing::TempDir();
  const std::string name = "file_identity_test_" + std::to_string(getpid());
  const std::string file = directory + name;
  const std::string link = file + ".link";
  const std::string other = file + ".other";
  std::fclose(std::fopen(file.c_str(), "w"));
  std::fclose(std::fopen(other.c_str(), "w"));
#ifndef _WIN32  // symbolic links need a privilege on Windows
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
#endif
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(directory.c_str()), 0);

  EXPECT_TRUE(SameRegularFile(file, file));
  EXPECT_TRUE(SameRegularFile(file, "./" + name));
#ifndef _WIN32
  EXPECT_TRUE(SameRegularFile(name, link));
#endif
  EXPECT_TRUE(SameRegularFile(directory + "/./" + name, name));
  EXPECT_FALSE(SameRegularFile(file, other));
  EXPECT_FALSE(SameRegularFile(file, file + ".missing"));
  EXPECT_FALSE(SameRegularFile(file, ""));
  // Devices may be shared: writing the trace and the audio into /dev/null harms nothing.
#ifdef _WIN32
  EXPECT_FALSE(SameRegularFile("NUL", "NUL"));
#else
  EXPECT_FALSE(SameRegularFile("/dev/null", "/dev/null"));
#endif

  // The working directory belongs to the whole process, so later tests depend on this step.
  ASSERT_EQ(chdir(cwd), 0);
  std::remove(link.c_str());
  std::remove(file.c_str());
  std::remove(other.c_str());
}

}  // namespace
}  // namespace sonavel_capture
