// What the transport needs from a streaming sample-rate converter, and how it gets one.
#ifndef SONAVEL_TRANSPORT_RATE_CONVERTER_H_
#define SONAVEL_TRANSPORT_RATE_CONVERTER_H_

#include <cstdint>
#include <memory>

#include "sonavel/sonavel.h"

namespace sonavel {

// Keeps its filter history between calls, so consecutive blocks are converted as one signal.
// Frames are interleaved floats of the channel count given at creation.
class RateConverter {
 public:
  virtual ~RateConverter() = default;

  virtual bool IsReady() const = 0;
  // Converts inFrames frames into at most outCapacity frames at the ratio outRate / inRate;
  // outFrames is the number generated. Every input frame is taken. 0, or non-zero when the block
  // could not be converted (outFrames is then 0).
  virtual int32_t Convert(const float* in, float* out, int32_t inFrames, int32_t outCapacity,
                          uint32_t inRate, uint32_t outRate, uint32_t& outFrames) = 0;
};

// A converter of the given kind; srcType is the libsamplerate converter behind
// kConverterSincFastest. Null when out of memory; check IsReady for the rest.
std::unique_ptr<RateConverter> CreateRateConverter(CaptureConverter kind, int srcType,
                                                   int32_t channels);

}  // namespace sonavel

#endif  // SONAVEL_TRANSPORT_RATE_CONVERTER_H_
