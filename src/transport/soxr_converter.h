// A streaming converter over libsoxr at its high quality, single-threaded. The soxr resampler is
// made for one rate pair; a new pair makes a new one.
#ifndef SONAVEL_TRANSPORT_SOXR_CONVERTER_H_
#define SONAVEL_TRANSPORT_SOXR_CONVERTER_H_

#include <cstdint>

#include "transport/rate_converter.h"

struct soxr;

namespace sonavel {

class SoxrConverter : public RateConverter {
 public:
  explicit SoxrConverter(int32_t channelCount);
  ~SoxrConverter() override;
  SoxrConverter(const SoxrConverter&) = delete;
  SoxrConverter& operator=(const SoxrConverter&) = delete;

  // The resampler itself is made at the first block of a rate pair.
  bool IsReady() const override { return channelCount_ > 0; }
  // Equal rates copy. 0, or -1 when soxr refused the rate pair or the block.
  int32_t Convert(const float* in, float* out, int32_t inFrames, int32_t outCapacity,
                  uint32_t inRate, uint32_t outRate, uint32_t& outFrames) override;

 private:
  void Destroy();

  int32_t channelCount_;
  soxr* handle_ = nullptr;
  uint32_t inRate_ = 0;
  uint32_t outRate_ = 0;
};

}  // namespace sonavel

#endif  // SONAVEL_TRANSPORT_SOXR_CONVERTER_H_
