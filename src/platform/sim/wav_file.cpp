// WavFile: reads a 16-bit PCM WAV file into a PCM player.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/sim/sim_engine.h"

namespace sonavel::platform::sim {
namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagExtensible = 0xFFFE;

uint32_t Le32(const uint8_t* p) {
  // The top byte is widened to unsigned first, because shifting a value of 128 or more by 24 bits
  // does not fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Returns false in every case, so that Parse can report a reason and leave in one statement; a
// null error just drops the text.
bool Fail(std::string* error, const std::string& path, const char* reason) {
  if (error != nullptr) {
    *error = path + ": " + reason;
  }
  return false;
}

struct WavContents {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;
};

// Walks the chunks in file order, skips unknown ones and finishes at the first data chunk. On
// failure *wav may already hold a channel count and rate, so it is only meaningful after true.
bool Parse(const std::vector<uint8_t>& file, const std::string& path, WavContents* wav,
           std::string* error) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return Fail(error, path, "not a RIFF/WAVE file");
  }
  bool haveFormat = false;
  size_t offset = 12;
  // A chunk header takes 8 bytes; requiring them here also keeps the subtraction for available
  // from wrapping.
  while (offset + 8 <= file.size()) {
    const uint8_t* chunk = file.data() + offset;
    const size_t available = file.size() - offset - 8;
    // Streamed files may leave the size too large: take what is there.
    const size_t size = std::min<size_t>(Le32(chunk + 4), available);
    const uint8_t* body = chunk + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) {
        return Fail(error, path, "format chunk too short");
      }
      uint16_t tag = Le16(body);
      const uint16_t bits = Le16(body + 14);
      // An extensible chunk shorter than 40 bytes keeps its own tag and is therefore refused
      // below.
      if (tag == kTagExtensible && size >= 40) {
        tag = Le16(body + 24);  // first bytes of the sub-format GUID
      }
      wav->channels = Le16(body + 2);
      wav->rate = Le32(body + 4);
      if (tag != kTagPcm || bits != 16) {
        return Fail(error, path, "only 16-bit PCM WAV files are supported");
      }
      // Zero channels would make frameBytes zero and the frame count a division by zero.
      if (wav->channels == 0 || wav->rate == 0) {
        return Fail(error, path, "format chunk without channels or rate");
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // The samples can only be divided into frames once the channel count is known.
      if (!haveFormat) {
        return Fail(error, path, "data chunk before the format chunk");
      }
      const size_t frameBytes = 2u * wav->channels;
      // Rounds down, so a trailing partial frame is left out: 10 bytes of stereo give 2 frames and
      // 2 unused bytes. An empty data chunk succeeds with no samples.
      const size_t frames = size / frameBytes;
      wav->samples.resize(frames * wav->channels);
      for (size_t i = 0; i < wav->samples.size(); ++i) {
        wav->samples[i] = static_cast<int16_t>(Le16(body + 2 * i));
      }
      return true;
    }
    // A 5-byte body advances the offset by 8 + 5 + 1 = 14. If the pad byte is absent at the end of
    // the file, the offset passes the end by one and the loop stops.
    offset += 8 + size + (size & 1);  // chunks are padded to even sizes
  }
  return Fail(error, path, haveFormat ? "no data chunk" : "no format chunk");
}

}  // namespace

std::optional<Player> WavFile(const std::string& path, bool loop, std::string* error) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    Fail(error, path, "cannot open the file");
    return std::nullopt;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(stream)),
                                  std::istreambuf_iterator<char>());
  WavContents wav;
  if (!Parse(file, path, &wav, error)) {
    return std::nullopt;
  }
  return PcmVector(std::move(wav.samples), wav.rate, wav.channels, loop);
}

}  // namespace sonavel::platform::sim
