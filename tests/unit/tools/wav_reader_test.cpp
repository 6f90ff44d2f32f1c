/*
 * Builds small WAV files byte by byte and checks what OpenWavFile reports: a descriptor and the
 * layout of the samples, or -1 and a reason. Small writers feed the chunk builders, Riff joins the
 * chunks, and the fixture writes the result to one temporary path and opens it. Headers can
 * misstate sizes on purpose, so streamed and damaged files come from the same helpers. Paths that
 * are not regular files go to OpenWavFile directly.
 */
#include "sonavel-capture/wav_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sonavel_capture {
namespace {

using Bytes = std::vector<uint8_t>;

// The low byte goes first, as WAV files require on every machine; bits above the lower 16 are
// dropped.
void Put16(Bytes* bytes, uint32_t value) {
  bytes->push_back(static_cast<uint8_t>(value));
  bytes->push_back(static_cast<uint8_t>(value >> 8));
}
void Put32(Bytes* bytes, uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}
// Needs at least four characters, which is why "fmt " has its space; the zero at the end is not
// written.
void PutTag(Bytes* bytes, const char* tag) {
  bytes->insert(bytes->end(), tag, tag + 4);
}

struct Format {
  uint16_t tag = 1;
  uint16_t channels = 2;
  uint32_t rate = 48000;
  uint16_t bits = 16;
  int blockAlign = -1;  // -1: 2 bytes per channel
  uint32_t size = 16;   // of the fmt chunk
};

Bytes FormatChunk(const Format& format) {
  Bytes chunk;
  PutTag(&chunk, "fmt ");
  Put32(&chunk, format.size);
  Put16(&chunk, format.tag);
  Put16(&chunk, format.channels);
  Put32(&chunk, format.rate);
  const uint16_t align = format.blockAlign >= 0 ? static_cast<uint16_t>(format.blockAlign)
                                                : static_cast<uint16_t>(2 * format.channels);
  Put32(&chunk, format.rate * align);
  Put16(&chunk, align);
  Put16(&chunk, format.bits);
  // Padding only adds: the 16 bytes of fields are written even when size says 14, while size 40
  // gets 24 zeros for the extension.
  while (chunk.size() < 8 + format.size) {
    chunk.push_back(0);
  }
  return chunk;
}

// The declared size and the bytes present are separate, so a header can promise more than follows.
// No pad byte is added for an odd count.
Bytes DataChunk(uint32_t declaredSize, size_t actualBytes) {
  Bytes chunk;
  PutTag(&chunk, "data");
  Put32(&chunk, declaredSize);
  chunk.resize(chunk.size() + actualBytes, 0x11);
  return chunk;
}

Bytes Riff(const std::vector<Bytes>& chunks) {
  Bytes file;
  PutTag(&file, "RIFF");
  Put32(&file, 0);
  PutTag(&file, "WAVE");
  for (const Bytes& chunk : chunks) {
    file.insert(file.end(), chunk.begin(), chunk.end());
  }
  // The size is filled in last, when the total is known; it leaves out the first 8 bytes, the tag
  // and the size field itself.
  const uint32_t riffSize = static_cast<uint32_t>(file.size() - 8);
  for (int i = 0; i < 4; ++i) {
    file[4 + i] = static_cast<uint8_t>(riffSize >> (8 * i));
  }
  return file;
}

class WavReaderTest : public ::testing::Test {
 protected:
  // The path may hold a file, a fifo, a directory or nothing. A call that does not apply fails,
  // and its result is ignored.
  void TearDown() override {
    std::remove(path_.c_str());
    rmdir(path_.c_str());
  }

  void WriteFile(const Bytes& bytes) {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // The data() of an empty vector may be null, so the write is skipped and an empty file
    // remains.
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    }
    std::fclose(file);
  }

  // Reports only whether the file was accepted; the descriptor is closed here, since the tests
  // look at the layout alone.
  bool Open(const Bytes& bytes, WavLayout* layout, std::string* reason) {
    WriteFile(bytes);
    const int fd = OpenWavFile(path_, layout, reason);
    if (fd >= 0) {
      close(fd);
    }
    return fd >= 0;
  }

  std::string path_ = ::testing::TempDir() + "wav_reader_test_" + std::to_string(getpid());
};

TEST_F(WavReaderTest, FindsTheSamplesOfPlayableFiles) {
  Format extensible;
  extensible.tag = 0xFFFE;
  extensible.size = 40;
  Bytes extensibleChunk = FormatChunk(extensible);
  // The sub-format begins at byte 24 of the chunk's body, behind 16 bytes of basic fields and 8 of
  // extension; the other 8 are the chunk's tag and size.
  extensibleChunk[8 + 24] = 1;  // sub-format: PCM
  Format mono;
  mono.channels = 1;
  mono.rate = 1000;
  Format eight;
  eight.channels = 8;
  eight.rate = 384000;
  Bytes odd = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};  // padded to even
  // Offsets add up from the 12-byte RIFF head: 12 + 24 for the format chunk + 8 for the data
  // chunk's head is 44. The odd chunk adds 8 + 3 + 1 for its pad byte, giving 56. Frames round
  // down: 41 bytes at 4 per frame are 10.
  const struct {
    const char* name;
    Bytes file;
    uint32_t rate;
    uint16_t channels;
    uint64_t dataOffset;
    uint64_t frames;
  } cases[] = {
      {"canonical", Riff({FormatChunk(Format()), DataChunk(400, 400)}), 48000, 2, 44, 100},
      {"extensible", Riff({extensibleChunk, DataChunk(8, 8)}), 48000, 2, 68, 2},
      {"odd chunk first", Riff({odd, FormatChunk(mono), DataChunk(6, 6)}), 1000, 1, 56, 3},
      {"8 channels at 384 kHz", Riff({FormatChunk(eight), DataChunk(32, 32)}), 384000, 8, 44, 2},
      // A streamed file's unknown or too large size: what is there, in whole frames.
      {"unknown length", Riff({FormatChunk(Format()), DataChunk(0xFFFFFFFF, 41)}), 48000, 2, 44,
       10},
      {"size past the end", Riff({FormatChunk(Format()), DataChunk(4000, 8)}), 48000, 2, 44, 2},
  };
  for (const auto& c : cases) {
    WavLayout layout;
    std::string reason;
    ASSERT_TRUE(Open(c.file, &layout, &reason)) << c.name << ": " << reason;
    EXPECT_EQ(layout.rate, c.rate) << c.name;
    EXPECT_EQ(layout.channels, c.channels) << c.name;
    EXPECT_EQ(layout.dataOffset, c.dataOffset) << c.name;
    EXPECT_EQ(layout.frames, c.frames) << c.name;
  }
}

TEST_F(WavReaderTest, RefusesMalformedFilesWithOneReason) {
  auto with = [](auto change) {
    Format format;
    change(format);
    return Riff({FormatChunk(format), DataChunk(400, 400)});
  };
  // The size is 0xFFFFFFF0, lowest byte first. Counted from byte 20 it leads to 4294967300, past
  // the end; in 32 bits that sum would wrap to 4 and point back into the file.
  Bytes huge = {'J', 'U', 'N', 'K', 0xF0, 0xFF, 0xFF, 0xFF};
  Bytes manyChunks;
  // A valid format and data chunk follow these 300 empty ones, yet the file is refused: the search
  // gives up after a limited number of chunks.
  for (int i = 0; i < 300; ++i) {
    manyChunks.insert(manyChunks.end(), {'J', 'U', 'N', 'K', 0, 0, 0, 0});
  }
  const struct {
    const char* name;
    Bytes file;
    const char* reason;
  } cases[] = {
      {"empty", {}, "not a RIFF/WAVE file"},
      {"not RIFF", Bytes(64, 0), "not a RIFF/WAVE file"},
      {"1 Hz", with([](Format& f) { f.rate = 1; }),
       "sample rate 1 Hz (1000 to 384000 Hz can be played)"},
      {"100 Hz", with([](Format& f) { f.rate = 100; }), "sample rate 100 Hz"},
      {"999 Hz", with([](Format& f) { f.rate = 999; }), "sample rate 999 Hz"},
      {"384001 Hz", with([](Format& f) { f.rate = 384001; }), "sample rate 384001 Hz"},
      {"4294967295 Hz", with([](Format& f) { f.rate = 4294967295u; }), "sample rate 4294967295 Hz"},
      {"no channels", with([](Format& f) { f.channels = 0; }), "0 channels (1 to 8"},
      {"65535 channels", with([](Format& f) { f.channels = 65535; }), "65535 channels"},
      {"9 channels", with([](Format& f) { f.channels = 9; }), "9 channels"},
      {"block size", with([](Format& f) { f.blockAlign = 3; }), "block size of 3 bytes"},
      {"8-bit", with([](Format& f) { f.bits = 8; }), "only 16-bit PCM"},
      {"float", with([](Format& f) {
         // The block size stays at 4, which does not suit 32-bit stereo, so the expected reason
         // shows that the encoding is judged before the block size.
         f.tag = 3;
         f.bits = 32;
       }),
       "only 16-bit PCM"},
      {"short format", with([](Format& f) { f.size = 14; }), "format chunk too short"},
      {"empty data", Riff({FormatChunk(Format()), DataChunk(0, 0)}), "holds no samples"},
      {"less than a frame", Riff({FormatChunk(Format()), DataChunk(3, 3)}), "holds no samples"},
      {"data first", Riff({DataChunk(4, 4), FormatChunk(Format())}), "data chunk before"},
      {"no data", Riff({FormatChunk(Format())}), "no data chunk"},
      {"no format", Riff({}), "no format chunk"},
      {"chunk past the end", Riff({huge, FormatChunk(Format()), DataChunk(4, 4)}),
       "no format chunk"},
      {"endless chunk chain", Riff({manyChunks, FormatChunk(Format()), DataChunk(4, 4)}),
       "no format chunk"},
      {"format cut short", Riff({Bytes{'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0}}),
       "format chunk cut short"},
  };
  for (const auto& c : cases) {
    WavLayout layout;
    std::string reason;
    EXPECT_FALSE(Open(c.file, &layout, &reason)) << c.name;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << c.name;
  }
}

TEST_F(WavReaderTest, RefusesWhatIsNotARegularFileWithoutReadingIt) {
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {
#ifndef _WIN32
      {"/dev/zero", "not a regular file"},  // endless: must not be read
#endif
      {"/nonexistent/x.wav", "No such file or directory"},
  };
  for (const auto& c : cases) {
    WavLayout layout;
    std::string reason;
    EXPECT_EQ(OpenWavFile(c.path, &layout, &reason), -1) << c.path;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  // A directory, and a fifo nobody writes to (opening it must not wait for a writer).
#ifdef _WIN32
  ASSERT_EQ(mkdir(path_.c_str()), 0);
#else
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
#endif
  WavLayout layout;
  std::string reason;
  EXPECT_EQ(OpenWavFile(path_, &layout, &reason), -1);
  EXPECT_NE(reason.find("is a directory"), std::string::npos) << reason;
  // The same path becomes a fifo next, and mkfifo fails on a name that exists.
  ASSERT_EQ(rmdir(path_.c_str()), 0);
#ifndef _WIN32  // no fifos in the file system there
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(OpenWavFile(path_, &layout, &reason), -1);
  EXPECT_NE(reason.find("not a regular file"), std::string::npos) << reason;
#endif
}

}  // namespace
}  // namespace sonavel_capture
