/*
 * Loads libpulse at run time into a table of function pointers and checks how that fails and
 * succeeds. The failing cases fill a local table from a library that is absent or the wrong one,
 * so the table the process shares is not touched. The last case uses that shared table and needs a
 * running server.
 */
#include "platform/pulse/pulse_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/pulse/pulse_backend.h"

namespace sonavel::platform::pulse {
namespace {

using ::testing::HasSubstr;

TEST(PulseLibraryTest, AMissingLibraryIsNamedInTheReason) {
  PulseLibrary table;
  std::string error;
  EXPECT_FALSE(testing::LoadPulseLibraryFrom("libpulse-not-there.so.0", &table, &error));
  EXPECT_THAT(error, HasSubstr("cannot load PulseAudio's client library libpulse-not-there.so.0"));
  EXPECT_EQ(table.pa_context_new, nullptr);
}

TEST(PulseLibraryTest, ALibraryWithoutTheFunctionsNamesTheFirstMissingOne) {
  PulseLibrary table;
  std::string error;
  // The C library loads, and has none of libpulse's functions.
  EXPECT_FALSE(testing::LoadPulseLibraryFrom("libc.so.6", &table, &error));
  EXPECT_THAT(error, HasSubstr("libc.so.6 has no function pa_channel_map_init_auto"));
  // The lookup that failed must leave its entry null.
  EXPECT_EQ(table.pa_channel_map_init_auto, nullptr);
}

TEST(PulseLibraryTest, TheProcessTableResolvesEveryFunctionOnce) {
  std::string error;
  const PulseLibrary* library = LoadPulseLibrary(&error);
  ASSERT_NE(library, nullptr) << error;
  // The second call returns the same table and accepts a null error pointer.
  EXPECT_EQ(library, LoadPulseLibrary(nullptr));
  EXPECT_EQ(library, &Pulse());
// Expands to one check per name in the function list, so a function added there is covered without
// a change here.
#define SONAVEL_EXPECT_RESOLVED(name) EXPECT_NE(library->name, nullptr) << #name;
  SONAVEL_PULSE_FUNCTIONS(SONAVEL_EXPECT_RESOLVED)
#undef SONAVEL_EXPECT_RESOLVED
  std::string reason;
  EXPECT_TRUE(PulseServerAnswers(2000, &reason)) << reason;
}

}  // namespace
}  // namespace sonavel::platform::pulse
