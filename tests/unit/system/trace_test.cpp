// Trace entry, levels, modules, filter and the process-wide instance.
#include "system/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "support/trace_capture.h"
#include "unit/system/text_shape.h"

namespace sonavel {
namespace {

using test::TraceCapture;

// Checks how a traced message is laid out, which messages pass the level filter, and how the one
// trace instance of the process is created and released. A TraceCapture brings an instance to life
// and collects its lines, and messages sent without an instance are dropped. CreateTraceInstance
// and GetTraceInstance both take a reference when they return an instance, so each such call needs
// a ReleaseTraceInstance, even one made inside an expectation. The filter can outlast a test, so
// tests that open it without a capture set the default again.
std::string ThreadField() {
  char field[16];
  snprintf(field, sizeof(field), "%10u; ", static_cast<unsigned>(platform::GetCurrentThreadId()));
  return field;
}

// One message and the fixed parts its line must show. level is a plain integer, so a combination
// of two levels can be passed as well.
struct LineCase {
  uint32_t level;
  TraceModule module;
  int32_t id;
  const char* tag;
  const char* moduleField;
};

class TraceLineFormat : public ::testing::TestWithParam<LineCase> {};

TEST_P(TraceLineFormat, TagTimeModuleThreadAndMessage) {
  const LineCase& c = GetParam();
  TraceCapture trace;
  TraceMessage(static_cast<TraceLevel>(c.level), c.module, c.id, "message %d", 42);
  std::vector<std::string> lines;
  // The capture may also hold lines from other sources, so the test picks its own by the formatted
  // text.
  for (const std::string& line : trace.Lines()) {
    if (line.find("message 42") != std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  const std::string tag = c.tag;
  // After the tag come 22 characters of time, 25 of module and id, 12 of thread and 10 of "message
  // 42". With a 12-character tag that makes 81. A combined level has an empty tag, so the offsets
  // below count from the tag's size.
  ASSERT_EQ(line.size(), tag.size() + 22 + 25 + 12 + 10) << line;
  EXPECT_EQ(line.substr(0, tag.size()), tag);
  const std::string time = line.substr(tag.size(), 22);
  // Numbers are padded with blanks on the left, so "( 9: 5: 7: 42 |    3) " fits the shape.
  EXPECT_TRUE(test::HasShape(time, "(_9:_9:_9:__9 |____9) ")) << "'" << time << "'";
  EXPECT_EQ(line.substr(tag.size() + 22, 25), c.moduleField);
  EXPECT_EQ(line.substr(tag.size() + 47, 12), ThreadField());
  EXPECT_EQ(line.substr(tag.size() + 59), "message 42");
}

// An id of -1 is printed as it is, others as upper and lower 16 bits: (3 << 16) | 7 shows 3 and 7,
// 65535 shows 0 and 65535. kTraceUndefined leaves the whole field blank, even with id 9.
INSTANTIATE_TEST_SUITE_P(
    LevelsAndModules, TraceLineFormat,
    ::testing::Values(
        LineCase{kTraceStateInfo, kTraceUtility, -1, "STATEINFO ; ", "     UTILITY:         -1;"},
        LineCase{kTraceWarning, kTraceAudioDevice, (3 << 16) | 7, "WARNING   ; ",
                 "AUDIO DEVICE:    3     7;"},
        LineCase{kTraceError, kTraceVoice, 0, "ERROR     ; ", "       VOICE:    0     0;"},
        LineCase{kTraceCritical, kTraceRtpRtcp, -1, "CRITICAL  ; ", "    RTP/RTCP:         -1;"},
        LineCase{kTraceApiCall, kTraceAudioMixerServer, 65535, "APICALL   ; ",
                 " AUDIO MIX/S:    0 65535;"},
        LineCase{kTraceModuleCall, kTraceAudioProcessing, 1, "MODULECALL; ",
                 "  AUDIO PROC:    0     1;"},
        LineCase{kTraceMemory, kTraceVideoCapture, -1, "MEMORY    ; ", "VIDEO CAPTUR:         -1;"},
        LineCase{kTraceTimer, kTraceFile, 2, "TIMER     ; ", "        FILE:    0     2;"},
        LineCase{kTraceStream, kTraceAudioCoding, -1, "STREAM    ; ", "AUDIO CODING:         -1;"},
        LineCase{kTraceDebug, kTraceVideoProcessing, -1, "DEBUG     ; ",
                 "  VIDEO PROC:         -1;"},
        LineCase{kTraceInfo, kTraceTransport, -1, "DEBUGINFO ; ", "   TRANSPORT:         -1;"},
        LineCase{kTraceTerseInfo, kTraceUndefined, 9, "            ", "                         "},
        // Not a level of its own: no tag at all.
        LineCase{kTraceWarning | kTraceError, kTraceUtility, -1, "", "     UTILITY:         -1;"}));

TEST(Trace, DefaultFilterPassesOnlyTheLowLevels) {
  uint32_t filter = 0;
  // Reads the filter before setting one, so tests that ran earlier must have left it at its
  // default.
  EXPECT_EQ(GetTraceLevelFilter(filter), 0);
  EXPECT_EQ(filter, 0xFFu);

  TraceCapture trace;
  SetTraceLevelFilter(kTraceDefault);
  TraceMessage(kTraceInfo, kTraceUtility, -1, "debug info line");
  TraceMessage(kTraceMemory, kTraceUtility, -1, "memory line");
  TraceMessage(kTraceWarning, kTraceUtility, -1, "warning line");
  TraceMessage(kTraceModuleCall, kTraceUtility, -1, "module call line");
  EXPECT_TRUE(trace.Contains("warning line"));
  EXPECT_TRUE(trace.Contains("module call line"));
  EXPECT_FALSE(trace.Contains("debug info line"));
  EXPECT_FALSE(trace.Contains("memory line"));

  // The filter is a set of levels and not a threshold: kTraceInfo alone lets debug info through
  // and shuts warnings out.
  SetTraceLevelFilter(kTraceInfo);
  TraceMessage(kTraceInfo, kTraceUtility, -1, "now traced");
  TraceMessage(kTraceWarning, kTraceUtility, -1, "now filtered");
  EXPECT_TRUE(trace.Contains("now traced"));
  EXPECT_FALSE(trace.Contains("now filtered"));
}

TEST(Trace, NothingHappensWithoutAnInstance) {
  ASSERT_EQ(GetTraceInstance(), nullptr);
  // Opens all levels, so the message below is lost for want of an instance and not because of the
  // filter.
  SetTraceLevelFilter(kTraceAll);
  TraceMessage(kTraceWarning, kTraceUtility, -1, "before the instance");
  char name[1024];
  EXPECT_EQ(SetTraceFile("/tmp/never.txt", false), -1);
  EXPECT_EQ(GetTraceFileName(name), -1);
  EXPECT_EQ(SetTraceCallback(nullptr), -1);
  SetTraceLevelFilter(kTraceDefault);

  TraceCapture trace;
  // The message must have been dropped, not kept for the next instance.
  EXPECT_FALSE(trace.Contains("before the instance"));
}

TEST(TraceInstance, IsReferenceCounted) {
  ASSERT_EQ(GetTraceInstance(), nullptr);
  TraceImpl* created = CreateTraceInstance();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(CreateTraceInstance(), created);
  EXPECT_EQ(GetTraceInstance(), created);
  // Two creates and one GetTraceInstance make three references, and these two releases leave one.
  ReleaseTraceInstance();
  ReleaseTraceInstance();
  EXPECT_EQ(GetTraceInstance(), created);  // one reference left, plus this one
  // One release for the remaining reference and one for that of the check above. The count reaches
  // 0 and the instance is gone; a null result takes no reference.
  ReleaseTraceInstance();
  ReleaseTraceInstance();
  EXPECT_EQ(GetTraceInstance(), nullptr);
  ReleaseTraceInstance();  // one too many: ignored
  EXPECT_EQ(GetTraceInstance(), nullptr);
}

TEST(TraceInstance, CreatedFromTwoThreadsAtOnceIsOneInstance) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0};
    TraceImpl* results[2] = {nullptr, nullptr};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value, since the loop changes it while the thread runs.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Each thread spins until the other has arrived, so the two creates start nearly together.
        // Otherwise the first could be done before the second begins.
        while (ready.load() < 2) {
        }
        results[i] = CreateTraceInstance();
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    ASSERT_NE(results[0], nullptr);
    EXPECT_EQ(results[0], results[1]);
    // The two creates hold two references. One goes here, the check below takes another, and the
    // last two releases bring the count to 0 for the next round.
    ReleaseTraceInstance();
    EXPECT_NE(GetTraceInstance(), nullptr);
    ReleaseTraceInstance();
    ReleaseTraceInstance();
    EXPECT_EQ(GetTraceInstance(), nullptr);
  }
}

TEST(TraceInstance, TracingWhileInstancesComeAndGo) {
  const int baselineThreads = platform::testing::RunningThreads();
  SetTraceLevelFilter(kTraceAll);
  std::atomic<bool> stop{false};
  std::vector<std::thread> tracers;
  for (int i = 0; i < 3; ++i) {
    tracers.emplace_back([&] {
      while (!stop.load()) {
        // These calls meet the instance at any point of its life, or none at all. Their results do
        // not matter: they must neither crash nor block.
        TraceMessage(kTraceWarning, kTraceUtility, -1, "busy %d", 1);
        SetTraceCallback(nullptr);
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    CreateTraceInstance();
    // Creates and releases while the main thread lets go of its own reference, so either thread
    // may be the one that ends the instance.
    std::thread other([] {
      CreateTraceInstance();
      ReleaseTraceInstance();
    });
    ReleaseTraceInstance();
    other.join();
  }
  stop = true;
  for (std::thread& tracer : tracers) {
    tracer.join();
  }
  SetTraceLevelFilter(kTraceDefault);
  // The tracers are joined and creates and releases were paired in each round, so no reference may
  // be left.
  EXPECT_EQ(GetTraceInstance(), nullptr);
  // On Windows a thread may still be on its way out after its handle was signalled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (platform::testing::RunningThreads() != baselineThreads &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(platform::testing::RunningThreads(), baselineThreads);
}

}  // namespace
}  // namespace sonavel
