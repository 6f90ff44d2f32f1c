/*
 * Drives WavWriter from Open or OpenStream to Close and parses the resulting bytes with the reader
 * from support/wav_reader.h, so a header or sample error shows up as a mismatch. File cases share
 * the fixture's path_ and go through ReadWav, while stream cases send the bytes through a pipe,
 * collect them with ReadAll and hand them to ParseWav. SetFormat may come before or after the
 * samples, and the destructor completes a file that was not closed. The remaining cases cover a
 * path that cannot be created, a file that stops growing, and a file read while it is still being
 * written.
 */
#include "sonavel-capture/wav_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/wav_reader.h"

namespace sonavel_capture {
namespace {

#ifdef _WIN32
// The C runtime's pipes, binary like everything the writer writes.
int pipe(int fds[2]) {
  // Text mode would turn each 0x0A byte of a sample or header into two bytes and so shift
  // everything after it. The buffer is 65536 bytes.
  return _pipe(fds, 1 << 16, _O_BINARY);
}
#endif

class WavWriterTest : public ::testing::Test {
 protected:
  // The result is ignored because the stream tests create no file at this path.
  void TearDown() override { std::remove(path_.c_str()); }
  // The process id keeps test processes that run side by side off each other's file; tests within
  // one process reuse the name.
  std::string path_ = ::testing::TempDir() + "wav_writer_test_" + std::to_string(getpid()) + ".wav";
};

TEST_F(WavWriterTest, HeaderDescribesTheSamplesWritten) {
  WavWriter wav;
  std::string error;
  ASSERT_TRUE(wav.Open(path_, &error)) << error;
  // The format is often known only after the first block; it may come after the samples.
  const std::vector<int16_t> first = {0, 1, -1, 32767, -32768, 1234};
  // More than the writer's 64 KiB buffer, so that samples are handed on across a flush.
  std::vector<int16_t> second(40000);
  for (size_t i = 0; i < second.size(); ++i) {
    // The values run past the 16-bit range and wrap, so both signs occur throughout: index 0 gives
    // -20000, and 40000 samples take 80000 bytes against the 65536-byte buffer.
    second[i] = static_cast<int16_t>(i * 37 - 20000);
  }
  ASSERT_TRUE(wav.Write(first.data(), first.size(), &error));
  ASSERT_TRUE(wav.Write(second.data(), second.size(), &error));
  wav.SetFormat(16000, 2);
  ASSERT_TRUE(wav.Close(&error)) << error;

  sonavel::test::WavContents contents;
  ASSERT_TRUE(sonavel::test::ReadWav(path_, &contents, &error)) << error;
  // 6 + 40000 samples make 80012 bytes of data, hence a file of 80056 bytes. The RIFF size is 8
  // less, 80048, because it leaves out its own tag and size field.
  const uint32_t dataBytes = static_cast<uint32_t>(2 * (first.size() + second.size()));
  EXPECT_EQ(contents.fileSize, 44u + dataBytes);
  EXPECT_EQ(contents.riffSize, 36u + dataBytes);
  EXPECT_EQ(contents.dataSize, dataBytes);
  EXPECT_EQ(contents.formatTag, 1);
  EXPECT_EQ(contents.channels, 2);
  EXPECT_EQ(contents.sampleRate, 16000u);
  // 16000 frames/s times 2 channels times 2 bytes. The block align below is one frame, 2 channels
  // times 2 bytes.
  EXPECT_EQ(contents.byteRate, 64000u);
  EXPECT_EQ(contents.blockAlign, 4);
  EXPECT_EQ(contents.bitsPerSample, 16);
  std::vector<int16_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(contents.samples, expected);
}

TEST_F(WavWriterTest, EmptyCaptureIsAValidFile) {
  {
    // The inner scope ends the writer's life before the file is read, since Close is not called
    // here.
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
  // A writer whose Open failed must refuse samples too, not accept and lose them.
  const int16_t sample = 0;
  EXPECT_FALSE(wav.Write(&sample, 1, &error));
}

// Reads until end of file, which a pipe reports only after its write end is closed; with that end
// still open this blocks. A read error also ends the loop and returns the bytes so far.
std::vector<uint8_t> ReadAll(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof(chunk))) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

// Rises by 7 per sample from -30000 and wraps past the 16-bit maximum: index 8966 holds 32762 and
// index 8967 holds -32767. A lost or repeated sample therefore shifts the values after it and
// fails the comparison.
std::vector<int16_t> Ramp(size_t count) {
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<int16_t>(i * 7 - 30000);
  }
  return samples;
}

TEST_F(WavWriterTest, StreamsIntoAPipeWithTheLengthUnknown) {
  for (const auto container : {WavWriter::Container::kWav, WavWriter::Container::kRaw}) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::vector<uint8_t> received;
    // 200000 bytes are more than a pipe usually holds, so without a concurrent reader the write
    // below would block forever.
    std::thread reader([&] { received = ReadAll(pipeFds[0]); });
    const std::vector<int16_t> samples = Ramp(100000);  // more than one write's worth
    {
      WavWriter wav;
      std::string error;
      ASSERT_TRUE(wav.OpenStream(pipeFds[1], "standard output", container, &error)) << error;
      wav.SetFormat(16000, 1);
      ASSERT_TRUE(wav.Write(samples.data(), samples.size(), &error)) << error;
      ASSERT_TRUE(wav.Close(&error)) << error;
    }
    // This must come before the join: ReadAll returns only at end of file, which needs the write
    // end closed.
    close(pipeFds[1]);  // Close leaves a descriptor it did not open alone
    // The thread fills received, so it may be read only after the join.
    reader.join();
    close(pipeFds[0]);
    sonavel::test::WavContents contents;
    std::string error;
    if (container == WavWriter::Container::kWav) {
      ASSERT_TRUE(sonavel::test::ParseWav(received, /*streamed=*/true, &contents, &error)) << error;
      EXPECT_EQ(contents.sampleRate, 16000u);
      EXPECT_EQ(contents.channels, 1);
      EXPECT_EQ(contents.blockAlign, 2);
    } else {
      ASSERT_EQ(received.size(), 2 * samples.size());
      for (size_t at = 0; at < received.size(); at += 2) {
        // Raw samples arrive low byte first: the first one, -30000, is 0x8AD0 and comes as 0xD0,
        // 0x8A.
        contents.samples.push_back(static_cast<int16_t>(received[at] | (received[at + 1] << 8)));
      }
    }
    EXPECT_EQ(contents.samples, samples);
  }
}

TEST_F(WavWriterTest, EmptyStreamStillGetsACompleteHeader) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  {
    WavWriter wav;
    std::string error;
    ASSERT_TRUE(wav.OpenStream(pipeFds[1], "standard output", WavWriter::Container::kWav, &error));
    wav.SetFormat(48000, 2);
    ASSERT_TRUE(wav.Close(&error)) << error;
  }
  close(pipeFds[1]);
  sonavel::test::WavContents contents;
  std::string error;
  // No reader thread is needed, as 44 bytes fit into the pipe and the write end is already closed.
  // Unlike the stream test above this passes false for streamed, because a length of zero is exact
  // here.
  ASSERT_TRUE(sonavel::test::ParseWav(ReadAll(pipeFds[0]), false, &contents, &error)) << error;
  close(pipeFds[0]);
  EXPECT_EQ(contents.fileSize, 44u);
  EXPECT_EQ(contents.dataSize, 0u);
  EXPECT_EQ(contents.channels, 2);
}

// A file that cannot grow (a full disk; here the process's file size limit, which Windows does
// not have): the file is cut to the whole frames written and its header says so.
#ifndef _WIN32
TEST_F(WavWriterTest, WriteErrorLeavesAFileWhoseHeaderMatchesItsFrames) {
  // SIGXFSZ ends the process by default. When it is ignored, a write past the limit fails with an
  // error the writer can report.
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The data limit is 7500 frames of 4 bytes plus one byte, so the file can end inside a frame and
  // that odd byte has to be cut off.
  const rlimit limited = {44 + 30001, saved.rlim_max};  // room for 7500.25 stereo frames
  const std::vector<int16_t> samples = Ramp(48000);
  std::string writeError;
  std::string closeError;
  bool wrote = true;
  bool closed = true;
  {
    WavWriter wav;
    ASSERT_TRUE(wav.Open(path_, &closeError)) << closeError;
    wav.SetFormat(48000, 2);
    // Set only after Open has succeeded, so that the failure falls on the samples.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // Blocks of 960 samples are 10 ms of stereo. All 50 would need 96000 bytes, far over the
    // limit, so a Write has to fail before the loop runs out.
    for (size_t at = 0; at < samples.size() && wrote; at += 960) {
      wrote = wav.Write(samples.data() + at, 960, &writeError);
    }
    // Close runs with the limit still in force, so the file must be repaired without growing it.
    // The limit is lifted right after, as it holds for the whole process.
    closed = wav.Close(&closeError);
    setrlimit(RLIMIT_FSIZE, &saved);
  }
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(wrote);
  EXPECT_NE(writeError.find("cannot write " + path_ + ": File too large"), std::string::npos)
      << writeError;
  EXPECT_FALSE(closed);
  // 7500 frames at 48000 Hz are 0.15625 s, printed as 0.156.
  EXPECT_NE(closeError.find("; " + path_ + " keeps the 0.156 s written before"), std::string::npos)
      << closeError;
  sonavel::test::WavContents contents;
  std::string error;
  ASSERT_TRUE(sonavel::test::ReadWav(path_, &contents, &error)) << error;
  EXPECT_EQ(contents.dataSize, 7500u * 4);
  EXPECT_EQ(contents.fileSize, 44u + contents.dataSize);
  EXPECT_EQ(contents.riffSize, 36u + contents.dataSize);
  // 7500 stereo frames are the first 15000 samples of the ramp.
  EXPECT_EQ(contents.samples, std::vector<int16_t>(samples.begin(), samples.begin() + 15000));
}
#endif

TEST_F(WavWriterTest, HeaderFollowsTheDataWhileWriting) {
  // A process killed mid-capture leaves a file that is valid up to about the last second.
  WavWriter wav;
  std::string error;
  ASSERT_TRUE(wav.Open(path_, &error)) << error;
  wav.SetFormat(8000, 1);
  const std::vector<int16_t> samples = Ramp(8000 * 3);
  ASSERT_TRUE(wav.Write(samples.data(), samples.size(), &error)) << error;
  ASSERT_TRUE(wav.Write(samples.data(), 100, &error)) << error;
  sonavel::test::WavContents contents;
  // The file is read while the writer is still open, so the header must already cover data on disk
  // without help from Close.
  ASSERT_TRUE(sonavel::test::ReadWav(path_, &contents, &error)) << error;
  // 48200 bytes were handed over, and at least 16000 of them, one second of mono at 8000 Hz, must
  // be in the file and counted by its header. The rest may still be buffered.
  EXPECT_GE(contents.dataSize, 2u * 8000);
  EXPECT_EQ(contents.riffSize, 36 + contents.dataSize);
  ASSERT_TRUE(wav.Close(&error)) << error;
}

}  // namespace
}  // namespace sonavel_capture
