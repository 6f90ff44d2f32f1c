#include "transport/soxr_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cstddef>

namespace sonavel {

namespace {

// soxr's default large DFT (2^17) makes it emit its output in bursts of several hundred frames;
// 2^10 keeps the bursts to about 15 ms at 48 kHz to 16 kHz for a fifth more CPU, and with them
// the silence a capture must start with so that every block is whole.
constexpr unsigned kLog2LargeDftSize = 10;

}  // namespace

SoxrConverter::SoxrConverter(int32_t channelCount) : channelCount_(channelCount) {}

SoxrConverter::~SoxrConverter() {
  Destroy();
}

void SoxrConverter::Destroy() {
  if (handle_ != nullptr) {
    soxr_delete(handle_);
    handle_ = nullptr;
  }
  inRate_ = outRate_ = 0;
}

int32_t SoxrConverter::Convert(const float* in, float* out, int32_t inFrames, int32_t outCapacity,
                               uint32_t inRate, uint32_t outRate, uint32_t& outFrames) {
  outFrames = 0;
  if (channelCount_ <= 0 || inFrames < 0 || outCapacity < 0) {
    return -1;
  }
  if (inRate == outRate) {
    const int32_t frames = std::min(inFrames, outCapacity);
    std::copy_n(in, static_cast<size_t>(frames) * static_cast<size_t>(channelCount_), out);
    outFrames = static_cast<uint32_t>(frames);
    return 0;
  }
  if (handle_ == nullptr || inRate != inRate_ || outRate != outRate_) {
    Destroy();
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the conversion runs on the capture thread and starts no threads of its own.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    runtime.log2_large_dft_size = kLog2LargeDftSize;
    handle_ = soxr_create(inRate, outRate, static_cast<unsigned>(channelCount_), &error, &io,
                          &quality, &runtime);
    if (handle_ == nullptr || error != nullptr) {
      Destroy();
      return -1;
    }
    inRate_ = inRate;
    outRate_ = outRate;
  }
  // soxr may stop taking input while its output room is short; what it has not taken is given
  // again, so no input is lost.
  const size_t channels = static_cast<size_t>(channelCount_);
  size_t taken = 0;
  size_t generated = 0;
  while (true) {
    size_t used = 0;
    size_t made = 0;
    const soxr_error_t error = soxr_process(
        handle_, in + taken * channels, static_cast<size_t>(inFrames) - taken, &used,
        out + generated * channels, static_cast<size_t>(outCapacity) - generated, &made);
    if (error != nullptr) {
      return -1;
    }
    taken += used;
    generated += made;
    if (taken == static_cast<size_t>(inFrames) || (used == 0 && made == 0)) {
      break;
    }
  }
  if (taken != static_cast<size_t>(inFrames)) {
    return -1;
  }
  outFrames = static_cast<uint32_t>(generated);
  return 0;
}

}  // namespace sonavel
