#include "sonavel-capture/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sonavel-capture/file_io.h"

namespace sonavel_capture {
namespace {

// Samples are handed to the system in pieces of this size.
constexpr size_t kBufferBytes = 64 * 1024;

void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

bool HostIsLittleEndian() {
  const uint16_t one = 1;
  uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

bool PwriteAll(int fd, const uint8_t* bytes, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const long long n = WriteAtOffset(fd, bytes + done, count - done, offset + done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

WavWriter::~WavWriter() {
  std::string ignored;
  Close(&ignored);
}

std::string WavWriter::SystemError(const char* what) const {
  return std::string(what) + " " + path_ + ": " + std::strerror(errno);
}

bool WavWriter::Open(const std::string& path, Container container, std::string* error) {
  Close(error);
  path_ = path;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenPrivate, 0644);
  if (fd < 0) {
    *error = SystemError("cannot create");
    return false;
  }
  if (!OpenStream(fd, path, container, error)) {
    close(fd);
    return false;
  }
  ownsFd_ = true;
  return true;
}

bool WavWriter::OpenStream(int fd, const std::string& name, Container container,
                           std::string* error) {
  Close(error);
  path_ = name;
  container_ = container;
  fd_ = fd;
  ownsFd_ = false;
  failed_ = false;
  failure_.clear();
  headerWritten_ = false;
  dataBytes_ = savedBytes_ = headerBytesAtUpdate_ = 0;
  buffer_.clear();
  buffer_.reserve(kBufferBytes);
  struct stat info = {};
  const off_t position = lseek(fd, 0, SEEK_CUR);
  // A file opened for appending cannot have its header rewritten.
  seekable_ = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && !AppendsOnly(fd) && position >= 0;
  headerOffset_ = seekable_ ? static_cast<uint64_t>(position) : 0;
  // A seekable file gets its header at once (completed later), so it is a WAV file from the
  // start; a stream gets it once the format is known.
  if (container_ == Container::kWav && seekable_) {
    // Written at the file position, so that the samples follow it; updated in place later.
    uint8_t header[kHeaderBytes];
    MakeHeader(header, 0, /*lengthKnown=*/true);
    size_t written = 0;
    if (!WriteAll(header, sizeof(header), &written)) {
      *error = SystemError("cannot write");
      fd_ = -1;
      return false;
    }
    headerWritten_ = true;
  }
  return true;
}

void WavWriter::SetFormat(uint32_t sampleRate, uint16_t channels) {
  sampleRate_ = sampleRate;
  channels_ = channels;
}

bool WavWriter::Write(const int16_t* samples, size_t count, std::string* error) {
  if (fd_ < 0) {
    *error = "no file open";
    return false;
  }
  if (failed_) {
    *error = failure_;
    return false;
  }
  const uint64_t bytes = static_cast<uint64_t>(count) * 2;
  if (container_ == Container::kWav && seekable_ && dataBytes_ + bytes > kMaxDataBytes) {
    *error = path_ + " has reached the 4 GiB size limit of WAV files";
    return false;
  }
  if (container_ == Container::kWav && !headerWritten_) {
    uint8_t header[kHeaderBytes];
    MakeHeader(header, 0, /*lengthKnown=*/false);
    size_t written = 0;
    headerWritten_ = true;
    if (!WriteAll(header, sizeof(header), &written)) {
      failed_ = true;
      failure_ = SystemError("cannot write");
      *error = failure_;
      return false;
    }
  }
  // WAV samples are little-endian whatever the machine.
  size_t done = 0;
  while (done < count) {
    if (buffer_.size() + 2 > kBufferBytes && !Flush()) {
      *error = failure_;
      return false;
    }
    const size_t chunk = std::min(count - done, (kBufferBytes - buffer_.size()) / 2);
    if (HostIsLittleEndian()) {  // the samples are in the file's order already
      const auto* raw = reinterpret_cast<const uint8_t*>(samples + done);
      buffer_.insert(buffer_.end(), raw, raw + 2 * chunk);
    } else {
      const size_t at = buffer_.size();
      buffer_.resize(at + 2 * chunk);
      for (size_t i = 0; i < chunk; ++i) {
        PutLe16(&buffer_[at + 2 * i], static_cast<uint16_t>(samples[done + i]));
      }
    }
    done += chunk;
    dataBytes_ += 2 * chunk;
  }
  // About once a second, the samples go to the system and the header catches up with them.
  const uint64_t byteRate = static_cast<uint64_t>(sampleRate_) * channels_ * 2;
  if (container_ == Container::kWav && seekable_ && byteRate > 0 &&
      dataBytes_ - headerBytesAtUpdate_ >= byteRate) {
    if (!Flush()) {
      *error = failure_;
      return false;
    }
    if (!WriteHeaderAt(savedBytes_)) {
      failed_ = true;
      failure_ = SystemError("cannot write");
      *error = failure_;
      return false;
    }
    headerBytesAtUpdate_ = savedBytes_;
  }
  return true;
}

bool WavWriter::WriteAll(const uint8_t* bytes, size_t count, size_t* written) {
  *written = 0;
  while (*written < count) {
    const ssize_t n = write(fd_, bytes + *written, count - *written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = EIO;
      }
      return false;
    }
    *written += static_cast<size_t>(n);
  }
  return true;
}

bool WavWriter::Flush() {
  size_t written = 0;
  const bool ok = WriteAll(buffer_.data(), buffer_.size(), &written);
  savedBytes_ += written;
  if (!ok) {
    failed_ = true;
    failure_ = SystemError("cannot write");
  }
  buffer_.clear();
  return ok;
}

bool WavWriter::WriteHeaderAt(uint64_t dataBytes) {
  uint8_t header[kHeaderBytes];
  MakeHeader(header, dataBytes, /*lengthKnown=*/true);
  return PwriteAll(fd_, header, sizeof(header), headerOffset_);
}

void WavWriter::MakeHeader(uint8_t* header, uint64_t dataBytes, bool lengthKnown) const {
  const uint16_t blockAlign = static_cast<uint16_t>(channels_ * 2);
  const uint32_t dataSize = lengthKnown ? static_cast<uint32_t>(dataBytes) : kUnknownSize;
  const uint32_t riffSize =
      lengthKnown ? static_cast<uint32_t>(kHeaderBytes - 8 + dataBytes) : kUnknownSize;
  std::memcpy(header, "RIFF", 4);
  PutLe32(header + 4, riffSize);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe32(header + 16, 16);  // fmt chunk size
  PutLe16(header + 20, 1);   // PCM
  PutLe16(header + 22, channels_);
  PutLe32(header + 24, sampleRate_);
  PutLe32(header + 28, sampleRate_ * blockAlign);
  PutLe16(header + 32, blockAlign);
  PutLe16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  PutLe32(header + 40, dataSize);
}

// After a failed write: the file is cut to the whole frames that reached it and the header
// says so. False when that is not possible.
bool WavWriter::Repair(std::string* outcome) {
  if (!seekable_) {
    return false;
  }
  const uint64_t frameBytes = channels_ > 0 ? 2u * channels_ : 2u;
  const uint64_t kept = savedBytes_ / frameBytes * frameBytes;
  const uint64_t header = container_ == Container::kWav ? kHeaderBytes : 0;
  if (ftruncate(fd_, static_cast<off_t>(headerOffset_ + header + kept)) != 0) {
    return false;
  }
  if (container_ == Container::kWav && !WriteHeaderAt(kept)) {
    return false;
  }
  char text[160];
  const double seconds =
      sampleRate_ > 0 ? static_cast<double>(kept / frameBytes) / sampleRate_ : 0.0;
  std::snprintf(text, sizeof(text), "; %s keeps the %.3f s written before", path_.c_str(), seconds);
  *outcome = text;
  return true;
}

bool WavWriter::Close(std::string* error) {
  if (fd_ < 0) {
    return true;
  }
  if (!failed_) {
    Flush();
  }
  if (!failed_ && container_ == Container::kWav) {
    if (!headerWritten_ || seekable_) {
      // A stream that never got samples still gets a complete, empty WAV header.
      uint8_t header[kHeaderBytes];
      MakeHeader(header, savedBytes_, /*lengthKnown=*/true);
      size_t written = 0;
      const bool ok =
          seekable_ ? WriteHeaderAt(savedBytes_) : WriteAll(header, sizeof(header), &written);
      if (!ok) {
        failed_ = true;
        failure_ = SystemError("cannot write");
      }
    }
  }
  bool ok = !failed_;
  if (failed_) {
    std::string outcome;
    if (!Repair(&outcome) && ownsFd_ && seekable_) {
      // What is left of a file of ours cannot be made valid: no file rather than a broken one.
      // (Never a device or fifo: those were not made by us.)
      outcome = unlink(path_.c_str()) == 0 ? "; " + path_ + " was removed"
                                           : "; " + path_ + " is incomplete";
    }
    *error = failure_ + outcome;
  }
  if (ownsFd_ && close(fd_) != 0 && ok) {
    *error = SystemError("cannot close");
    ok = false;
  }
  fd_ = -1;
  ownsFd_ = false;
  return ok;
}

}  // namespace sonavel_capture
