// Band-limited interpolation of a mono stream at arbitrary, slowly changing positions: the
// input is kept in a ring with absolute sample indices, and output samples are read at any
// fractional input position (a windowed-sinc kernel cut off below 8 kHz, its taps precomputed
// for 512 phases). The DMO reads the microphone at a fixed step and the reference at the step
// and position that the two streams' clocks give, which corrects their drift.
#ifndef SONAVEL_PLATFORM_DMO_SINC_RESAMPLER_H_
#define SONAVEL_PLATFORM_DMO_SINC_RESAMPLER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonavel::platform::dmo {

class SincResampler {
 public:
  // kFastest: eight taps at a time with fused multiply-adds where the processor has them
  // (x86 with AVX2 and FMA), else four at a time (SSE2, NEON); kPortable: always four at a time.
  enum class Kernel { kFastest, kPortable };

  // inputRate: the stream's rate; kept: seconds of input kept for reading.
  SincResampler(uint32_t inputRate, uint32_t outputRate, double keptSeconds,
                Kernel kernel = Kernel::kFastest);

  void Push(const float* samples, size_t count);
  uint64_t Written() const { return written_; }
  // Input samples an output needs past its position (the kernel's half width).
  int LookAhead() const { return half_ + 1; }
  // Input positions from which output can be read: [Oldest(), Newest()].
  double Oldest() const;
  double Newest() const;
  // count outputs at positions start, start + step, ...; false (and nothing written) when some
  // position lies outside the kept input.
  bool Read(double start, double step, float* out, size_t count) const;
  void Clear();
  bool Wide() const { return wide_; }

 private:
  static constexpr int kPhases = 512;
  bool wide_;
  int half_;                  // taps on each side
  int stride_;                // 2 * half_ taps, padded with zeros to whole SIMD vectors
  std::vector<float> table_;  // kPhases + 1 rows of stride_ taps
  std::vector<float> ring_;   // size_ samples, then the first stride_ of them again
  size_t size_;
  size_t mask_;
  uint64_t written_ = 0;
};

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_SINC_RESAMPLER_H_
