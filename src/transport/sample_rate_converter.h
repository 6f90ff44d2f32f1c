// A thin streaming converter over libsamplerate: keeps the filter history between blocks, so a
// capture is converted as one continuous signal.
#ifndef SONAVEL_TRANSPORT_SAMPLE_RATE_CONVERTER_H_
#define SONAVEL_TRANSPORT_SAMPLE_RATE_CONVERTER_H_

#include <samplerate.h>

#include <cstdint>
#include <memory>

#include "transport/rate_converter.h"

namespace sonavel {

class SampleRateConverter : public RateConverter {
 public:
  // Creates the libsamplerate converter at once; IsReady() tells whether that worked.
  explicit SampleRateConverter(int32_t channelCount, int converterType = SRC_SINC_FASTEST);
  ~SampleRateConverter() override;
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  // (Re)creates the libsamplerate converter. True means failure.
  bool Create();
  bool IsReady() const override { return ready_; }

  // Equal rates copy. 0, or a libsamplerate error number (outFrames is then 0); -1 without a
  // converter.
  int32_t Convert(const float* in, float* out, int32_t inFrames, int32_t outCapacity,
                  uint32_t inRate, uint32_t outRate, uint32_t& outFrames) override;
  // Drops the filter history.
  int32_t Reset();
  void Destroy();

  // The conversion ratio: the exact quotient of the two integer rates, in double precision.
  static double Ratio(uint32_t inRate, uint32_t outRate) {
    return static_cast<double>(outRate) / static_cast<double>(inRate);
  }

 private:
  struct State {
    SRC_DATA data;
    SRC_STATE* handle;
  };

  bool ready_ = false;
  int32_t channelCount_;
  int converterType_;
  std::unique_ptr<State> state_;
};

}  // namespace sonavel

#endif  // SONAVEL_TRANSPORT_SAMPLE_RATE_CONVERTER_H_
