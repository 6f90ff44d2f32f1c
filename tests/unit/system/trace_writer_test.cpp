// The trace writer: queues, overflow rules, the writer thread, trace files and rotation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#endif

#include "system/sleep.h"
#include "system/trace.h"
#include "system/trace_impl.h"
#include "unit/system/recording_callback.h"
#include "unit/system/temp_dir.h"
#include "unit/system/text_shape.h"

namespace sonavel {
namespace {

// This warning arrives without the tag, time, module and thread columns and ends in a newline
// where an ordinary line ends in a zero, so the tests compare its whole bytes and not just its
// ending.
constexpr char kMissingMessages[] = "WARNING MISSING TRACE MESSAGES\n";

// Returns only lines closed by a newline: "a\nb" gives just "a", so a half-written last row is not
// counted. Empty lines are kept, which lets the tests see the blank third header row.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The size check comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives each test a running writer, with the line sent by SetUp already discarded, so that index 0
// of Lines() is the test's own first line. TearDown runs before the members are destroyed, so the
// callback is detached while callback_ still exists.
class TraceWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = CreateTraceInstance();
    ASSERT_NE(trace_, nullptr);
    SetTraceLevelFilter(kTraceAll);
    SetTraceCallback(&callback_);
    // The writer is running once this line arrives.
    Add("sync");
    ASSERT_TRUE(callback_.WaitForLineEndingWith("sync"));
    callback_.Clear();
  }

  void TearDown() override { Shutdown(); }

  // Destroys the instance, which writes what is queued and closes the file.
  void Shutdown() {
    // A test may call this itself to read a finished file; the null pointer then turns the later
    // call from TearDown into nothing.
    if (trace_ != nullptr) {
      SetTraceCallback(nullptr);
      // The filter is set outside the instance, so it is put back for the tests that follow in the
      // same process.
      SetTraceLevelFilter(kTraceDefault);
      ReleaseTraceInstance();
      trace_ = nullptr;
    }
  }

  void Add(const std::string& message) {
    trace_->AddMessage(kTraceStateInfo, kTraceUtility, -1, message.c_str());
  }

  // Numbered entries, added no faster than the writer delivers them so that none is dropped.
  void AddPacedEntries(int count) {
    // The count runs from the Clear in SetUp, so this needs the callback attached and no earlier
    // lines in it. At most 4000 entries are outstanding, half of the 8000 at which the queue is
    // full; 100100 entries mean 25 such waits and a last one for the remaining 100.
    for (int i = 1; i <= count; ++i) {
      Add("entry " + std::to_string(i));
      if (i % 4000 == 0 || i == count) {
        ASSERT_TRUE(callback_.WaitForCount(static_cast<size_t>(i)));
      }
    }
  }

  TraceImpl* trace_ = nullptr;
  test::RecordingCallback callback_;
  test::TempDir dir_;
};

// The columns before the message take 12 + 22 + 25 + 12 = 71 bytes, so 310 of the 400 characters
// fit in the 381 bytes before the terminator. Both ways in are tried: the formatting TraceMessage
// and AddMessage on the instance.
TEST_F(TraceWriterTest, MessageIsCutSoThatLineAndTerminatorFitIn382Bytes) {
  TraceMessage(kTraceWarning, kTraceUtility, -1, "%s", std::string(400, 'x').c_str());
  Add(std::string(400, 'y'));
  Add("short");
  ASSERT_TRUE(callback_.WaitForLineEndingWith("short"));

  const std::vector<test::DeliveredLine> lines = callback_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].bytes.size(), 382u);
    EXPECT_EQ(lines[i].Text().size(), 381u);
  }
  EXPECT_EQ(lines[0].Text().back(), 'x');
  EXPECT_EQ(lines[1].Text().back(), 'y');
  // Tag, time, module, thread, message and the terminator.
  EXPECT_EQ(lines[2].bytes.size(), 12u + 22 + 25 + 12 + 5 + 1);
  EXPECT_EQ(lines[2].bytes.back(), '\0');
}

TEST_F(TraceWriterTest, FullQueueWithoutOutputKeepsTheNewest2000Entries) {
  SetTraceCallback(nullptr);
  for (int i = 1; i <= 10000; ++i) {
    Add("entry " + std::to_string(i));
  }
  SetTraceCallback(&callback_);
  Add("last");
  ASSERT_TRUE(callback_.WaitForLineEndingWith("last"));

  // 1..7999 and the warning filled the queue; 8000 found it full and kept positions
  // 6000..7999 (entries 6001..7999 and the warning).
  const std::vector<test::DeliveredLine> lines = callback_.Lines();
  // The 2000 places kept and the 2001 entries from 8000 to 10000 stay below 8000, so the queue
  // does not fill a second time. From 8000 on, entry n is at index n - 6000: entry 10000 is
  // lines[4000].
  ASSERT_EQ(lines.size(), 1999u + 1 + 2001 + 1);
  EXPECT_TRUE(EndsWith(lines[0].Text(), "entry 6001"));
  EXPECT_TRUE(EndsWith(lines[1998].Text(), "entry 7999"));
  EXPECT_EQ(lines[1999].bytes, kMissingMessages);
  EXPECT_EQ(lines[1999].level, kTraceWarning);
  EXPECT_TRUE(EndsWith(lines[2000].Text(), "entry 8000"));
  EXPECT_TRUE(EndsWith(lines[4000].Text(), "entry 10000"));
  EXPECT_TRUE(EndsWith(lines[4001].Text(), "last"));
}

TEST_F(TraceWriterTest, FullQueueWithOutputDropsNewLinesUntilTheWriterCatchesUp) {
  // Holding the callback stalls the writer on "blocked", so the queue fills at a known point: 7999
  // entries, then the warning in the last place. Entries 8000 to 9000 find no room and are lost.
  callback_.Hold();
  Add("blocked");
  ASSERT_TRUE(callback_.WaitForCount(1));  // the writer is inside the callback now
  for (int i = 1; i <= 9000; ++i) {
    Add("entry " + std::to_string(i));
  }
  callback_.Release();
  // Waiting for these 8001 lines makes sure that the queue has room again; otherwise "after" could
  // be dropped too.
  ASSERT_TRUE(callback_.WaitForCount(1 + 7999 + 1));
  Add("after");
  ASSERT_TRUE(callback_.WaitForLineEndingWith("after"));

  const std::vector<test::DeliveredLine> lines = callback_.Lines();
  ASSERT_EQ(lines.size(), 1u + 7999 + 1 + 1);
  EXPECT_TRUE(EndsWith(lines[1].Text(), "entry 1"));
  EXPECT_TRUE(EndsWith(lines[7999].Text(), "entry 7999"));
  EXPECT_EQ(lines[8000].bytes, kMissingMessages);
  EXPECT_TRUE(EndsWith(lines[8001].Text(), "after"));
}

TEST_F(TraceWriterTest, FileWithCounterStartsWithTheHeaderLines) {
  SetTraceCallback(nullptr);
  // The directory's name has dots of its own; only the file's extension counts.
  ASSERT_EQ(SetTraceFile(dir_.File("log.txt").c_str(), true), 0);
  char name[1024];
  ASSERT_EQ(GetTraceFileName(name), 0);
  EXPECT_EQ(std::string(name), dir_.File("log_1.txt"));
  Add("first");
  Add("second");
  // The file is read only after the instance is gone, as lines may still be queued or buffered
  // until then.
  Shutdown();

  const std::vector<std::string> lines =
      SplitLines(test::TempDir::ReadText(dir_.File("log_1.txt")));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(test::HasShape(lines[0], "Build info: MMM _9 9999 99:99:99 r")) << lines[0];
  EXPECT_TRUE(test::HasShape(lines[1], "Local Date: MMM 99 9999 Local Time: 99:99:99")) << lines[1];
  const std::string months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec";
  EXPECT_NE(months.find(lines[1].substr(12, 3)), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(EndsWith(lines[3], "; first"));
  EXPECT_EQ(lines[3].substr(0, 12), "STATEINFO ; ");
  EXPECT_TRUE(EndsWith(lines[4], "; second"));
}

TEST_F(TraceWriterTest, IdleWriterFlushesTheFile) {
  SetTraceCallback(nullptr);
  const std::string path = dir_.File("idle.txt");
  ASSERT_EQ(SetTraceFile(path.c_str(), false), 0);
  Add("waiting for the flush");
  // The writer flushes after a second without lines.
  bool flushed = false;
  // Polls for about 60 * 50 ms = 3 s. The instance stays alive meanwhile, since shutting down
  // would write the line by itself and prove nothing about the idle flush.
  for (int i = 0; i < 60 && !flushed; ++i) {
    SleepMilliseconds(50);
    flushed = test::TempDir::ReadText(path).find("waiting for the flush\n") != std::string::npos;
  }
  EXPECT_TRUE(flushed);
}

#ifdef _WIN32
// The descriptions of this process's threads (Windows 10 1607 on).
std::vector<std::string> ThreadNames() {
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time because older Windows lacks the function, and a direct import would keep
  // the program from starting there.
  auto getDescription = reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  std::vector<std::string> names;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (getDescription == nullptr || snapshot == INVALID_HANDLE_VALUE) {
    return names;
  }
  THREADENTRY32 entry = {};
  // Thread32First fails unless dwSize is set.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    // A thread snapshot covers the whole system, whatever process id it is given.
    if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) {
      continue;
    }
    HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    PWSTR wide = nullptr;
    if (thread != nullptr && SUCCEEDED(getDescription(thread, &wide))) {
      char name[64] = {};
      ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name, sizeof(name) - 1, nullptr, nullptr);
      ::LocalFree(wide);
      names.push_back(name);
    }
    if (thread != nullptr) {
      ::CloseHandle(thread);
    }
  }
  ::CloseHandle(snapshot);
  return names;
}
#else
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  // Linux has one directory here per thread; its comm file holds the name and a newline.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = test::TempDir::Read(task.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') {
      name.pop_back();
    }
    names.push_back(name);
  }
  return names;
}
#endif

// SetUp has seen a line delivered, so the thread runs before the first listing. The second count
// shows that releasing the instance also ends the thread.
TEST_F(TraceWriterTest, WriterThreadIsNamedTraceAndEndsWithTheInstance) {
  std::vector<std::string> names = ThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Trace"), 1);
  Shutdown();
  names = ThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Trace"), 0);
}

TEST_F(TraceWriterTest, NameWithoutDotGetsTheCounterAtItsEnd) {
  ASSERT_EQ(SetTraceFile(dir_.File("trace").c_str(), true), 0);
  char name[1024];
  ASSERT_EQ(GetTraceFileName(name), 0);
  EXPECT_EQ(std::string(name), dir_.File("trace_1"));
  EXPECT_TRUE(std::filesystem::exists(dir_.File("trace_1")));
}

TEST_F(TraceWriterTest, FileThatCannotBeOpenedFails) {
  EXPECT_EQ(SetTraceFile(dir_.File("missing/trace.txt").c_str(), false), -1);
  char name[1024];
  // The failed open leaves no current file, so there is no name to return; closing with none open
  // still succeeds.
  EXPECT_EQ(GetTraceFileName(name), -1);
  EXPECT_EQ(SetTraceFile(nullptr, false), 0);
}

TEST_F(TraceWriterTest, RotatesToTheNextNumberedFileAfter100000Rows) {
  ASSERT_EQ(SetTraceFile(dir_.File("log.txt").c_str(), true), 0);
  AddPacedEntries(100100);
  char name[1024];
  ASSERT_EQ(GetTraceFileName(name), 0);
  EXPECT_EQ(std::string(name), dir_.File("log_2.txt"));
  Shutdown();

  // Three header rows and 99998 entries make 100001 rows, which is more than 100000.
  const std::vector<std::string> first =
      SplitLines(test::TempDir::ReadText(dir_.File("log_1.txt")));
  ASSERT_EQ(first.size(), 100001u);
  EXPECT_EQ(first[0].rfind("Build info: ", 0), 0u);
  EXPECT_TRUE(EndsWith(first[3], "; entry 1"));
  EXPECT_TRUE(EndsWith(first.back(), "; entry 99998"));

  const std::vector<std::string> second =
      SplitLines(test::TempDir::ReadText(dir_.File("log_2.txt")));
  // Entries 99999 to 100100 are 102 rows, below the new file's own three header rows.
  ASSERT_EQ(second.size(), 3u + 102);
  EXPECT_EQ(second[0].rfind("Build info: ", 0), 0u);
  EXPECT_EQ(second[1].rfind("Local Date: ", 0), 0u);
  EXPECT_TRUE(EndsWith(second[3], "; entry 99999"));
  EXPECT_TRUE(EndsWith(second.back(), "; entry 100100"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("log_3.txt")));
}

TEST_F(TraceWriterTest, FileWithoutCounterIsRewrittenFromItsStart) {
  ASSERT_EQ(SetTraceFile(dir_.File("trace.txt").c_str(), false), 0);
  AddPacedEntries(100100);
  Shutdown();

  const std::vector<std::string> lines =
      SplitLines(test::TempDir::ReadText(dir_.File("trace.txt")));
  // The same row limit sends entry 99999 back to the top, below fresh header rows, instead of into
  // a second file.
  ASSERT_GT(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Build info: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("Local Date: ", 0), 0u);
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(EndsWith(lines[3], "; entry 99999"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("trace_1.txt")));
}

}  // namespace
}  // namespace sonavel
