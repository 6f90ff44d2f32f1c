/*
 * Runs float blocks through one libsamplerate state, held from Create to Destroy. The constructor
 * creates it, and ready_ turns true only once a handle exists; Convert and Reset test that flag
 * before they touch the state. Blocks at equal rates are copied without it. CreateRateConverter
 * picks between this class and the soxr one.
 */
#include "transport/sample_rate_converter.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "transport/soxr_converter.h"

namespace sonavel {

namespace {
// Not a libsamplerate error number: there is no converter to ask.
constexpr int32_t kNotReady = -1;
}  // namespace

SampleRateConverter::SampleRateConverter(int32_t channelCount, int converterType)
    : channelCount_(channelCount), converterType_(converterType) {
  Create();
}

SampleRateConverter::~SampleRateConverter() {
  Destroy();
}

bool SampleRateConverter::Create() {
  Destroy();
  // The braces zero the record, so src_ratio starts at 0: at 48000 to 16000 the first Convert
  // compares 1/3 with 0 and sets the ratio.
  std::unique_ptr<State> state(new (std::nothrow) State{});
  if (!state) {
    return true;
  }
  int error = 0;
  state->handle = src_new(converterType_, channelCount_, &error);
  if (state->handle == nullptr) {
    // Reported, but the host's process goes on: the caller sees the failure and delivers nothing.
    std::printf("\n\nLine %d : src_new failed : %s.\n\n", 10, src_strerror(error));
    std::fflush(stdout);
    return true;
  }
  // Stored only with a valid handle, so after a failed src_new Destroy finds state_ empty and has
  // nothing to delete.
  state_ = std::move(state);
  ready_ = true;
  return false;
}

int32_t SampleRateConverter::Convert(const float* in, float* out, int32_t inFrames,
                                     int32_t outCapacity, uint32_t inRate, uint32_t outRate,
                                     uint32_t& outFrames) {
  outFrames = 0;
  if (inRate == outRate) {
    // A negative count becomes 0 here; cast to size_t it would turn into a huge copy.
    const int32_t frames = std::max(0, std::min(inFrames, outCapacity));
    std::copy_n(in, static_cast<size_t>(frames) * static_cast<size_t>(channelCount_), out);
    outFrames = static_cast<uint32_t>(frames);
    return 0;
  }
  if (!ready_) {
    return kNotReady;
  }
  SRC_DATA& data = state_->data;
  data.data_in = in;
  data.data_out = out;
  data.input_frames = inFrames;
  data.output_frames = outCapacity;
  // More blocks follow, so libsamplerate holds back the tail its filter still needs and may
  // generate fewer frames than the ratio suggests.
  data.end_of_input = 0;
  const double ratio = Ratio(inRate, outRate);
  if (ratio != data.src_ratio) {
    // A new rate pair takes effect at once instead of gliding over the next blocks.
    src_set_ratio(state_->handle, ratio);
  }
  data.src_ratio = ratio;
  const int result = src_process(state_->handle, &data);
  if (result != 0) {
    return result;
  }
  outFrames = static_cast<uint32_t>(data.output_frames_gen);
  return 0;
}

int32_t SampleRateConverter::Reset() {
  if (!ready_) {
    return kNotReady;
  }
  return src_reset(state_->handle);
}

void SampleRateConverter::Destroy() {
  // The handle goes first, since State holds the only pointer to it. Repeated calls do nothing.
  if (state_) {
    src_delete(state_->handle);
    state_.reset();
  }
  ready_ = false;
}

// Any kind other than kConverterSoxr gets libsamplerate; srcType has no effect on soxr.
std::unique_ptr<RateConverter> CreateRateConverter(CaptureConverter kind, int srcType,
                                                   int32_t channels) {
  if (kind == kConverterSoxr) {
    return std::unique_ptr<RateConverter>(new (std::nothrow) SoxrConverter(channels));
  }
  return std::unique_ptr<RateConverter>(new (std::nothrow) SampleRateConverter(channels, srcType));
}

}  // namespace sonavel
