// Writes a 16-bit PCM WAV file as the samples arrive. The header is written first with an
// empty data chunk and completed by Close, so a file is valid once Close has returned.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_WRITER_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace sonavel_capture {

class WavWriter {
 public:
  static constexpr uint32_t kHeaderBytes = 44;
  // The RIFF size field is 32 bits and counts everything after its first 8 bytes.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderBytes - 8);

  WavWriter() = default;
  ~WavWriter();  // closes the file if Close was not called
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates (or truncates) the file. False with the system's reason in *error.
  bool Open(const std::string& path, std::string* error);
  // The format written into the header; may be set or changed any time before Close.
  void SetFormat(uint32_t sampleRate, uint16_t channels);
  // Appends interleaved samples. False when writing fails or the file would pass the 4 GiB
  // limit of the format (nothing of this call is written then).
  bool Write(const int16_t* samples, size_t count, std::string* error);
  // Completes the header and closes the file. False if that fails.
  bool Close(std::string* error);

  uint64_t DataBytes() const { return dataBytes_; }

 private:
  bool WriteHeader();

  std::FILE* file_ = nullptr;
  std::string path_;
  uint32_t sampleRate_ = 0;
  uint16_t channels_ = 0;
  uint64_t dataBytes_ = 0;
};

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_WRITER_H_
