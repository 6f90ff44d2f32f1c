/*
 * Finds the samples in a WAV file and checks that they can be played. OpenWavFile opens the path,
 * accepts only a regular file and passes it to ParseWavHeader, which walks the chunks until it
 * reaches the data. ParseFormat checks the format chunk on the way and fills in the rate and
 * channels. On success the caller gets an open descriptor and a layout; a refusal leaves its text
 * in *reason.
 */
#include "sonavel-capture/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sonavel-capture/file_io.h"

namespace sonavel_capture {
namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagExtensible = 0xFFFE;
// Files carry a handful of chunks before their samples; a long chain of them is not a WAV file.
constexpr int kMaxChunks = 256;

// The top byte is widened before the shift, because a value of 0x80 or more would not fit a signed
// int. Bytes 44 AC 00 00 give 68 + 44032 = 44100.
uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Fills the whole buffer or fails: short reads are continued, and reaching the end of the file
// early counts as failure.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t bytes) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < bytes) {
    const long long got = ReadAtOffset(fd, out + done, bytes - done, offset + done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

bool Refuse(std::string* reason, const std::string& text) {
  *reason = text;
  return false;
}

bool ParseFormat(const uint8_t* body, uint32_t size, WavLayout* layout, std::string* reason) {
  if (size < 16) {
    return Refuse(reason, "format chunk too short");
  }
  uint16_t tag = Le16(body);
  // The GUID starts at byte 24, so a full 40-byte body is required. A shorter extensible chunk
  // keeps its tag and is refused below.
  if (tag == kTagExtensible && size >= 40) {
    tag = Le16(body + 24);  // first bytes of the sub-format GUID
  }
  const uint16_t channels = Le16(body + 2);
  const uint32_t rate = Le32(body + 4);
  const uint16_t blockAlign = Le16(body + 12);
  const uint16_t bits = Le16(body + 14);
  if (tag != kTagPcm || bits != 16) {
    return Refuse(reason, "only 16-bit PCM WAV files can be played");
  }
  if (channels == 0 || channels > kMaxPlayChannels) {
    return Refuse(reason, std::to_string(channels) + " channels (1 to " +
                              std::to_string(kMaxPlayChannels) + " can be played)");
  }
  if (rate < kMinPlayRate || rate > kMaxPlayRate) {
    return Refuse(reason, "sample rate " + std::to_string(rate) + " Hz (" +
                              std::to_string(kMinPlayRate) + " to " + std::to_string(kMaxPlayRate) +
                              " Hz can be played)");
  }
  // Frame sizes are computed as 2 * channels elsewhere, so padded frames would be read out of
  // step. Stereo must say 4.
  if (blockAlign != 2 * channels) {
    return Refuse(reason, "format chunk with a block size of " + std::to_string(blockAlign) +
                              " bytes for " + std::to_string(channels) + " channels");
  }
  layout->rate = rate;
  layout->channels = channels;
  return true;
}

}  // namespace

bool ParseWavHeader(int fd, uint64_t fileSize, WavLayout* layout, std::string* reason) {
  *layout = WavLayout();
  uint8_t riff[12];
  if (fileSize < sizeof(riff) || !ReadAt(fd, 0, riff, sizeof(riff)) ||
      std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return Refuse(reason, "not a RIFF/WAVE file");
  }
  bool haveFormat = false;
  uint64_t offset = sizeof(riff);
  // The condition on offset also keeps the subtraction for available from wrapping below zero.
  for (int chunks = 0; chunks < kMaxChunks && offset + 8 <= fileSize; ++chunks) {
    uint8_t header[8];
    if (!ReadAt(fd, offset, header, sizeof(header))) {
      return Refuse(reason, "cannot read the file");
    }
    const uint32_t size = Le32(header + 4);
    const uint64_t body = offset + 8;
    const uint64_t available = fileSize - body;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      uint8_t format[40] = {};
      // At most 40 bytes are examined, but the walk still skips the chunk's full size.
      const uint32_t wanted = size < sizeof(format) ? size : sizeof(format);
      if (wanted > available || !ReadAt(fd, body, format, wanted)) {
        return Refuse(reason, "format chunk cut short");
      }
      if (!ParseFormat(format, wanted, layout, reason)) {
        return false;
      }
      haveFormat = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      // The channel count is the divisor below, and only an accepted format chunk makes it
      // non-zero.
      if (!haveFormat) {
        return Refuse(reason, "data chunk before the format chunk");
      }
      // Streamed files leave the size unknown (0xFFFFFFFF) or too large: take what is there.
      const uint64_t bytes = size < available ? size : available;
      layout->dataOffset = body;
      // A trailing partial frame is dropped: 1001 bytes of stereo make 250 frames.
      layout->frames = bytes / (2u * layout->channels);
      // The looping player relies on at least one frame being there.
      if (layout->frames == 0) {
        return Refuse(reason, "the data chunk holds no samples");
      }
      return true;
    }
    // A chunk of 5 bytes with its body at 20 puts the next header at 26. The sum is 64-bit, so a
    // huge size moves past the end of the file instead of wrapping.
    offset = body + size + (size & 1);  // chunks are padded to even sizes
  }
  return Refuse(reason, haveFormat ? "no data chunk" : "no format chunk");
}

int OpenWavFile(const std::string& path, WavLayout* layout, std::string* reason) {
  // Non-blocking, so that opening a fifo does not wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | kOpenPrivate | kOpenNonBlocking);
  if (fd < 0) {
    // Saved first, because the stat call below may overwrite errno.
    const int openError = errno;
    // Windows refuses to open a folder at all: say what it is rather than "Permission denied".
    struct stat info = {};
    *reason = stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
                  ? "is a directory, not a WAV file"
                  : std::strerror(openError);
    return -1;
  }
  struct stat info = {};
  // Examines the opened descriptor, not the path, so the answer is about the very file that will
  // be read.
  if (fstat(fd, &info) != 0) {
    *reason = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    *reason = "is a directory, not a WAV file";
  } else if (!S_ISREG(info.st_mode)) {
    *reason = "not a regular file";
  } else if (ParseWavHeader(fd, static_cast<uint64_t>(info.st_size), layout, reason)) {
    // The one path that leaves the descriptor open; the caller now has to close it.
    return fd;
  }
  close(fd);
  return -1;
}

}  // namespace sonavel_capture
