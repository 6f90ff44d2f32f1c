#include "sonavel-capture/app_select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonavel_capture {
namespace {

const std::vector<ApplicationName> kApplications = {
    {"Firefox", 2001, 0},      {"Firefox", 2001, 0},  // a second stream of the same application
    {"Music Player", 3100, 1}, {"music-daemon", 3101, 0},
    {"3100", 77, 0},  // a name that looks like a pid
};

TEST(AppSelectTest, FindsTheApplicationNamedOrRefusesWithOneLine) {
  const struct {
    const char* spec;
    int index;  // -1: refused
    const char* message;
  } cases[] = {
      {"2001", 0, ""},          // a pid; its first stream
      {"3100", 2, ""},          // a pid before a name
      {"77", 4, ""},            // the pid of the application named "3100"
      {"Firefox", 0, ""},       // a name with two streams is one application
      {"MUSIC PLAYER", 2, ""},  // a part of a name, case ignored
      {"daemon", 3, ""},
      {"music", -1,
       "'music' names several applications: \"Music Player\" (pid 3100), "
       "\"music-daemon\" (pid 3101); give its process id"},
      {"chrome", -1, "no playing application is called or has the process id 'chrome'"},
      {"9999", -1, "no playing application"},
  };
  for (const auto& c : cases) {
    int index = -1;
    std::string error;
    EXPECT_EQ(ResolveApplication(c.spec, kApplications, &index, &error), c.index >= 0) << c.spec;
    if (c.index >= 0) {
      EXPECT_EQ(index, c.index) << c.spec;
    } else {
      EXPECT_NE(error.find(c.message), std::string::npos) << c.spec << ": " << error;
    }
  }
  int index = -1;
  std::string error;
  EXPECT_FALSE(ResolveApplication("x", {}, &index, &error));
  EXPECT_EQ(error, "no application is playing (see --apps)");
}

}  // namespace
}  // namespace sonavel_capture
