#include "sonavel-capture/wav_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/wav_reader.h"

namespace sonavel_capture {
namespace {

class WavWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_ = ::testing::TempDir() + "wav_writer_test_" + std::to_string(getpid()) + ".wav";
};

TEST_F(WavWriterTest, HeaderDescribesTheSamplesWritten) {
  WavWriter wav;
  std::string error;
  ASSERT_TRUE(wav.Open(path_, &error)) << error;
  // The format is often known only after the first block; it may come after the samples.
  const std::vector<int16_t> first = {0, 1, -1, 32767, -32768, 1234};
  std::vector<int16_t> second(3000);
  for (size_t i = 0; i < second.size(); ++i) {
    second[i] = static_cast<int16_t>(i * 37 - 20000);
  }
  ASSERT_TRUE(wav.Write(first.data(), first.size(), &error));
  ASSERT_TRUE(wav.Write(second.data(), second.size(), &error));
  wav.SetFormat(16000, 2);
  ASSERT_TRUE(wav.Close(&error)) << error;

  sonavel::test::WavContents contents;
  ASSERT_TRUE(sonavel::test::ReadWav(path_, &contents, &error)) << error;
  const uint32_t dataBytes = static_cast<uint32_t>(2 * (first.size() + second.size()));
  EXPECT_EQ(contents.fileSize, 44u + dataBytes);
  EXPECT_EQ(contents.riffSize, 36u + dataBytes);
  EXPECT_EQ(contents.dataSize, dataBytes);
  EXPECT_EQ(contents.formatTag, 1);
  EXPECT_EQ(contents.channels, 2);
  EXPECT_EQ(contents.sampleRate, 16000u);
  EXPECT_EQ(contents.byteRate, 64000u);
  EXPECT_EQ(contents.blockAlign, 4);
  EXPECT_EQ(contents.bitsPerSample, 16);
  std::vector<int16_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(contents.samples, expected);
}

TEST_F(WavWriterTest, EmptyCaptureIsAValidFile) {
  {
    WavWriter wav;
    std::string error;
    ASSERT_TRUE(wav.Open(path_, &error));
    wav.SetFormat(48000, 1);
    // The destructor completes the file.
  }
  sonavel::test::WavContents contents;
  std::string error;
  ASSERT_TRUE(sonavel::test::ReadWav(path_, &contents, &error)) << error;
  EXPECT_EQ(contents.fileSize, 44u);
  EXPECT_EQ(contents.riffSize, 36u);
  EXPECT_EQ(contents.dataSize, 0u);
  EXPECT_EQ(contents.sampleRate, 48000u);
}

TEST_F(WavWriterTest, ReportsWhyAFileCannotBeCreated) {
  WavWriter wav;
  std::string error;
  EXPECT_FALSE(wav.Open("/nonexistent-dir/x.wav", &error));
  EXPECT_NE(error.find("cannot create /nonexistent-dir/x.wav"), std::string::npos) << error;
  const int16_t sample = 0;
  EXPECT_FALSE(wav.Write(&sample, 1, &error));
}

}  // namespace
}  // namespace sonavel_capture
