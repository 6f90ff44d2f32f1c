// The file wrapper: modes, size limit, looping reads, rewind and names.
#include "system/file_wrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "unit/system/temp_dir.h"

namespace sonavel {
namespace {

// Each test gets a new wrapper with nothing open and a temporary directory of its own.
class FileWrapperTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileWrapper> file_{NewFileWrapper()};
  test::TempDir dir_;
};

TEST_F(FileWrapperTest, WriteBeyondTheLimitWritesNothingUntilRewound) {
  const std::string path = dir_.File("limited.pcm");
  // The flags after the path are read-only, looping and text mode, in that order.
  ASSERT_EQ(file_->OpenFile(path.c_str(), false), 0);
  EXPECT_EQ(file_->SetMaxFileSize(10), 0);
  EXPECT_TRUE(file_->Write("12345678", 8));
  // 8 + 4 is over the limit of 10. The write is refused whole; the 2 bytes that would still fit
  // are not written.
  EXPECT_FALSE(file_->Write("abcd", 4));
  EXPECT_TRUE(file_->IsOpen());
  EXPECT_EQ(test::TempDir::Read(path), "12345678");  // flushed, nothing added
  EXPECT_EQ(file_->Rewind(), 0);
  // Rewinding starts the count towards the limit again, so 4 bytes fit.
  EXPECT_TRUE(file_->Write("abcd", 4));
  EXPECT_EQ(file_->CloseFile(), 0);
  // Rewind moves back to the start without truncating, so only the first four bytes are replaced.
  EXPECT_EQ(test::TempDir::Read(path), "abcd5678");
}

TEST_F(FileWrapperTest, ShortReadClosesUnlessLooping) {
  const std::string path = dir_.File("sixty.pcm");
  test::TempDir::Write(path, std::string(60, 's'));
  char buffer[100];

  ASSERT_EQ(file_->OpenFile(path.c_str(), true), 0);
  // Asking for 100 bytes of 60 meets the end of the file. The bytes are still returned, but the
  // file is closed, so the next read fails.
  EXPECT_EQ(file_->Read(buffer, 100), 60);
  EXPECT_FALSE(file_->IsOpen());
  EXPECT_EQ(file_->Read(buffer, 100), -1);

  ASSERT_EQ(file_->OpenFile(path.c_str(), true, true), 0);
  EXPECT_EQ(file_->Read(buffer, 100), 60);
  // A looping file stays open at its end so that the caller can rewind and read it again.
  EXPECT_TRUE(file_->IsOpen());
  EXPECT_EQ(file_->Rewind(), 0);
  EXPECT_EQ(file_->Read(buffer, 40), 40);
  EXPECT_EQ(file_->Read(buffer, -1), -1);
}

TEST_F(FileWrapperTest, RewindNeedsAWritableOrLoopingOpenFile) {
  const std::string path = dir_.File("read.pcm");
  test::TempDir::Write(path, "data");
  EXPECT_EQ(file_->Rewind(), -1);  // nothing open
  ASSERT_EQ(file_->OpenFile(path.c_str(), true), 0);
  EXPECT_EQ(file_->Rewind(), -1);
  // Opens over the file that is still open, with no CloseFile in between.
  ASSERT_EQ(file_->OpenFile(dir_.File("written.pcm").c_str(), false), 0);
  EXPECT_EQ(file_->Rewind(), 0);
}

TEST_F(FileWrapperTest, FileNameIsCutToTheBuffer) {
  char name[1024];
  EXPECT_EQ(file_->FileName(name, sizeof(name)), -1);  // nothing open
  const std::string path = dir_.File("trace.txt");
  ASSERT_EQ(file_->OpenFile(path.c_str(), false, false, true), 0);
  ASSERT_EQ(file_->FileName(name, sizeof(name)), 0);
  EXPECT_EQ(std::string(name), path);

  char small[5];
  ASSERT_EQ(file_->FileName(small, sizeof(small)), 0);
  // Five bytes hold four characters and the terminator. A cut name still counts as success, so the
  // return value does not tell the caller about it.
  EXPECT_EQ(std::string(small), path.substr(0, 4));
  char one[1];
  // The smallest buffer has room for the terminator alone and yields an empty string.
  ASSERT_EQ(file_->FileName(one, sizeof(one)), 0);
  EXPECT_EQ(one[0], '\0');

  EXPECT_EQ(file_->CloseFile(), 0);
  EXPECT_EQ(file_->FileName(name, sizeof(name)), -1);
}

TEST_F(FileWrapperTest, NamesOf1024BytesOrMoreAreRefused) {
  const std::string path = dir_.File("open.pcm");
  ASSERT_EQ(file_->OpenFile(path.c_str(), false), 0);
  const std::string tooLong = dir_.File(std::string(1024, 'n'));
  EXPECT_EQ(file_->OpenFile(tooLong.c_str(), false), -1);
  // Exactly 1024 bytes, the shortest name refused: with its terminator it would need 1025.
  EXPECT_EQ(file_->OpenFile(std::string(1024, 'n').c_str(), false), -1);
  // A short name fails as well when its directory does not exist.
  EXPECT_EQ(file_->OpenFile(dir_.File("missing/x.pcm").c_str(), false), -1);
  // A failed open leaves the current file as it was.
  char name[1024];
  ASSERT_EQ(file_->FileName(name, sizeof(name)), 0);
  EXPECT_EQ(std::string(name), path);
  EXPECT_TRUE(file_->IsOpen());
}

TEST_F(FileWrapperTest, WritesAreRefusedOnReadOnlyOrClosedFiles) {
  // Nothing has been opened yet: Write reports failure as false, WriteText and Flush as -1.
  EXPECT_FALSE(file_->Write("x", 1));
  EXPECT_EQ(file_->WriteText("%d", 1), -1);
  EXPECT_EQ(file_->Flush(), -1);

  const std::string path = dir_.File("read-only.txt");
  test::TempDir::Write(path, "content");
  ASSERT_EQ(file_->OpenFile(path.c_str(), true, false, true), 0);
  EXPECT_FALSE(file_->Write("x", 1));
  EXPECT_EQ(file_->WriteText("%d", 1), -1);
  EXPECT_EQ(test::TempDir::Read(path), "content");
}

TEST_F(FileWrapperTest, WriteTextAndEmptyWrites) {
  const std::string path = dir_.File("text.txt");
  ASSERT_EQ(file_->OpenFile(path.c_str(), false, false, true), 0);
  // Returns the characters formatted: "value 42" is 8 and the newline makes 9. Text mode may store
  // the newline as two bytes on Windows, which is why ReadText is used below.
  EXPECT_EQ(file_->WriteText("value %d\n", 42), 9);
  // An empty write succeeds and leaves the file open, whereas a null buffer or a negative length
  // is refused.
  EXPECT_TRUE(file_->Write("", 0));
  EXPECT_TRUE(file_->IsOpen());
  EXPECT_FALSE(file_->Write(nullptr, 1));
  EXPECT_FALSE(file_->Write("x", -1));
  EXPECT_EQ(file_->Flush(), 0);
  EXPECT_EQ(test::TempDir::ReadText(path), "value 42\n");  // text mode

  // Opening another file closes this one; writing truncates.
  test::TempDir::Write(dir_.File("other.txt"), "old content");
  ASSERT_EQ(file_->OpenFile(dir_.File("other.txt").c_str(), false, false, true), 0);
  EXPECT_TRUE(file_->Write("new", 3));
  // Destroying the wrapper closes the file, so the data can be read back without a Flush or
  // CloseFile.
  file_.reset();
  EXPECT_EQ(test::TempDir::Read(dir_.File("other.txt")), "new");
}

}  // namespace
}  // namespace sonavel
