// Reads the 16-bit PCM WAV files the capture tool writes, checking the header as it goes.
#ifndef SONAVEL_TESTS_SUPPORT_WAV_READER_H_
#define SONAVEL_TESTS_SUPPORT_WAV_READER_H_

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sonavel {
namespace test {

struct WavContents {
  uint32_t riffSize = 0;
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t byteRate = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint32_t dataSize = 0;
  uint64_t fileSize = 0;
  std::vector<int16_t> samples;
};

inline uint32_t ReadLe(const std::vector<uint8_t>& bytes, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | bytes[at + static_cast<size_t>(i)];
  }
  return value;
}

// The size fields of a WAV stream whose length was not known when its header was written.
constexpr uint32_t kUnknownWavSize = 0xFFFFFFFF;

// False with a reason when the bytes are not a canonical 44-byte-header PCM WAV file. A stream
// (streamed true) must say its length is unknown and holds whole frames after its header.
inline bool ParseWav(const std::vector<uint8_t>& bytes, bool streamed, WavContents* wav,
                     std::string* error) {
  *wav = WavContents();
  wav->fileSize = bytes.size();
  if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVEfmt ", 8) != 0 ||
      std::memcmp(bytes.data() + 36, "data", 4) != 0 || ReadLe(bytes, 16, 4) != 16) {
    *error = "not a canonical WAV header (" + std::to_string(bytes.size()) + " bytes)";
    return false;
  }
  wav->riffSize = ReadLe(bytes, 4, 4);
  wav->formatTag = static_cast<uint16_t>(ReadLe(bytes, 20, 2));
  wav->channels = static_cast<uint16_t>(ReadLe(bytes, 22, 2));
  wav->sampleRate = ReadLe(bytes, 24, 4);
  wav->byteRate = ReadLe(bytes, 28, 4);
  wav->blockAlign = static_cast<uint16_t>(ReadLe(bytes, 32, 2));
  wav->bitsPerSample = static_cast<uint16_t>(ReadLe(bytes, 34, 2));
  wav->dataSize = ReadLe(bytes, 40, 4);
  if (streamed) {
    if (wav->riffSize != kUnknownWavSize || wav->dataSize != kUnknownWavSize) {
      *error = "a stream's header gives a length";
      return false;
    }
    if (wav->blockAlign == 0 || (bytes.size() - 44) % wav->blockAlign != 0) {
      *error = "the stream does not end on a whole frame";
      return false;
    }
    wav->dataSize = static_cast<uint32_t>(bytes.size() - 44);
  }
  if (44 + static_cast<uint64_t>(wav->dataSize) > bytes.size()) {
    *error = "data chunk runs past the end of the file";
    return false;
  }
  for (size_t at = 44; at + 1 < 44 + static_cast<size_t>(wav->dataSize); at += 2) {
    wav->samples.push_back(static_cast<int16_t>(ReadLe(bytes, at, 2)));
  }
  return true;
}

inline bool ReadWav(const std::string& path, WavContents* wav, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  return ParseWav(bytes, /*streamed=*/false, wav, error);
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_WAV_READER_H_
