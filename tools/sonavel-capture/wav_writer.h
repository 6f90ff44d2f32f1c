// Writes 16-bit PCM as the samples arrive: a WAV file, headerless PCM, or either into a stream
// (standard output).
//
// A WAV file's header is written when the file is opened and brought up to date about once a
// second and at Close, so the file stays valid even if the process is killed. Should a write
// fail (disk full, file size limit), Close cuts the file to the whole frames written and makes
// the header say so; if even that fails, it removes the file. Into a stream that cannot seek,
// the header is written before the first samples with the length unknown (all size fields
// 0xFFFFFFFF), as streaming recorders do.
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_WRITER_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_WRITER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sonavel_capture {

class WavWriter {
 public:
  static constexpr uint32_t kHeaderBytes = 44;
  // The RIFF size field is 32 bits and counts everything after its first 8 bytes.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderBytes - 8);
  static constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

  enum class Container { kWav, kRaw };

  WavWriter() = default;
  ~WavWriter();  // closes the file if Close was not called
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates (or truncates) the file. False with the system's reason in *error.
  bool Open(const std::string& path, std::string* error) {
    return Open(path, Container::kWav, error);
  }
  bool Open(const std::string& path, Container container, std::string* error);
  // Writes into an open descriptor (not closed by Close); name is for messages. A seekable
  // regular file gets its header completed as a file does, anything else the streaming header.
  bool OpenStream(int fd, const std::string& name, Container container, std::string* error);
  // The format written into the header. Into a file it may be set or changed any time before
  // Close; into a stream, before the first Write.
  void SetFormat(uint32_t sampleRate, uint16_t channels);
  // Appends interleaved samples. False when writing fails or a WAV file would pass the 4 GiB
  // limit of the format (nothing of this call is written then).
  bool Write(const int16_t* samples, size_t count, std::string* error);
  // Writes what is buffered, completes the header and closes the file. False with one line in
  // *error if that fails or a Write failed before; the line then says what became of the file.
  bool Close(std::string* error);

  uint64_t DataBytes() const { return dataBytes_; }

 private:
  bool Flush();
  // write(2) until done; *written counts what went out even when it fails.
  bool WriteAll(const uint8_t* bytes, size_t count, size_t* written);
  bool Repair(std::string* outcome);
  bool WriteHeaderAt(uint64_t dataBytes);
  void MakeHeader(uint8_t* header, uint64_t dataBytes, bool lengthKnown) const;
  std::string SystemError(const char* what) const;

  int fd_ = -1;
  bool ownsFd_ = false;
  bool seekable_ = false;  // the header can be rewritten in place
  bool headerWritten_ = false;
  bool failed_ = false;  // a write failed: what follows is repair
  std::string failure_;
  Container container_ = Container::kWav;
  std::string path_;
  uint64_t headerOffset_ = 0;
  uint32_t sampleRate_ = 0;
  uint16_t channels_ = 0;
  uint64_t dataBytes_ = 0;   // accepted by Write (buffered or written)
  uint64_t savedBytes_ = 0;  // handed to the system
  uint64_t headerBytesAtUpdate_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_WAV_WRITER_H_
