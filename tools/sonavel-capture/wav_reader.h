// Finds the samples of a 16-bit PCM WAV file without reading them: the tool plays --play files
// straight from disk, so a file of any length costs no memory, and a malformed or hostile file
// (a directory, a device, a fifo, absurd formats, chunk sizes past the end) is refused with one
// reason after a bounded number of small reads.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_READER_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_READER_H_

#include <cstdint>
#include <string>

namespace sonavel_capture {

// What the simulated engine plays and converts at a sane cost: the library's own rate range and
// up to 7.1 surround.
constexpr uint32_t kMinPlayRate = 1000;
constexpr uint32_t kMaxPlayRate = 384000;
constexpr uint16_t kMaxPlayChannels = 8;

struct WavLayout {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint64_t dataOffset = 0;  // of the first sample in the file
  uint64_t frames = 0;      // whole frames present in the file (at least 1)
};

// Parses the header of an open regular file of fileSize bytes. False with a reason (no path in
// it) for anything that is not a playable 16-bit PCM WAV file.
bool ParseWavHeader(int fd, uint64_t fileSize, WavLayout* layout, std::string* reason);

// Opens path and parses its header. The descriptor (close-on-exec) on success, -1 with a reason
// otherwise. Refuses what is not a regular file without blocking (fifos included).
int OpenWavFile(const std::string& path, WavLayout* layout, std::string* reason);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_READER_H_
