#include "sonavel-capture/wav_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sonavel_capture {
namespace {

void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

WavWriter::~WavWriter() {
  std::string ignored;
  Close(&ignored);
}

bool WavWriter::Open(const std::string& path, std::string* error) {
  Close(error);
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    *error = SystemError("cannot create", path);
    return false;
  }
  path_ = path;
  dataBytes_ = 0;
  if (!WriteHeader()) {
    *error = SystemError("cannot write", path);
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

void WavWriter::SetFormat(uint32_t sampleRate, uint16_t channels) {
  sampleRate_ = sampleRate;
  channels_ = channels;
}

bool WavWriter::Write(const int16_t* samples, size_t count, std::string* error) {
  if (file_ == nullptr) {
    *error = "no file open";
    return false;
  }
  const uint64_t bytes = static_cast<uint64_t>(count) * 2;
  if (dataBytes_ + bytes > kMaxDataBytes) {
    *error = path_ + " has reached the 4 GiB size limit of WAV files";
    return false;
  }
  // WAV samples are little-endian whatever the machine.
  uint8_t little[2048];
  size_t done = 0;
  while (done < count) {
    const size_t chunk = std::min(count - done, sizeof(little) / 2);
    for (size_t i = 0; i < chunk; ++i) {
      PutLe16(little + 2 * i, static_cast<uint16_t>(samples[done + i]));
    }
    if (std::fwrite(little, 2, chunk, file_) != chunk) {
      *error = SystemError("cannot write", path_);
      return false;
    }
    done += chunk;
    dataBytes_ += 2 * chunk;
  }
  return true;
}

bool WavWriter::Close(std::string* error) {
  if (file_ == nullptr) {
    return true;
  }
  bool ok = std::fflush(file_) == 0 && std::fseek(file_, 0, SEEK_SET) == 0 && WriteHeader();
  if (!ok) {
    *error = SystemError("cannot write", path_);
  }
  if (std::fclose(file_) != 0 && ok) {
    *error = SystemError("cannot close", path_);
    ok = false;
  }
  file_ = nullptr;
  return ok;
}

bool WavWriter::WriteHeader() {
  uint8_t header[kHeaderBytes];
  const uint16_t blockAlign = static_cast<uint16_t>(channels_ * 2);
  std::memcpy(header, "RIFF", 4);
  PutLe32(header + 4, static_cast<uint32_t>(kHeaderBytes - 8 + dataBytes_));
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe32(header + 16, 16);  // fmt chunk size
  PutLe16(header + 20, 1);   // PCM
  PutLe16(header + 22, channels_);
  PutLe32(header + 24, sampleRate_);
  PutLe32(header + 28, sampleRate_ * blockAlign);
  PutLe16(header + 32, blockAlign);
  PutLe16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  PutLe32(header + 40, static_cast<uint32_t>(dataBytes_));
  return std::fwrite(header, 1, sizeof(header), file_) == sizeof(header) && std::fflush(file_) == 0;
}

}  // namespace sonavel_capture
