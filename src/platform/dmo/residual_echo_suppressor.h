// Suppresses the echo a linear echo canceller leaves, in the frequency domain, at 5 ms of added
// delay: weighted overlap-add of 160-sample (10 ms at 16 kHz) square-root Hann windows every
// 80 samples. Per bin, the residual echo is estimated from the canceller's own echo estimate
// (microphone - output) scaled by how much echo the filter is found to leak, and a Wiener-like
// gain takes it out while the near-end talker and the background noise keep their level.
// Nothing is allocated per frame; called from one thread.
#ifndef SONAVEL_PLATFORM_DMO_RESIDUAL_ECHO_SUPPRESSOR_H_
#define SONAVEL_PLATFORM_DMO_RESIDUAL_ECHO_SUPPRESSOR_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace sonavel::platform::dmo {

class ResidualEchoSuppressor {
 public:
  static constexpr size_t kWindow = 160;  // analysis window, 10 ms at 16 kHz
  static constexpr size_t kHop = kWindow / 2;
  static constexpr size_t kBins = kWindow / 2 + 1;
  static constexpr size_t kFrame = 2 * kHop;  // what Process takes: two hops
  static constexpr size_t kBands = 8;         // the leak is estimated per band of bins
  // The output is this many samples late against the input.
  static constexpr size_t kDelaySamples = kHop;

  ResidualEchoSuppressor();
  ~ResidualEchoSuppressor();
  ResidualEchoSuppressor(const ResidualEchoSuppressor&) = delete;
  ResidualEchoSuppressor& operator=(const ResidualEchoSuppressor&) = delete;

  // False when the transforms could not be set up (out of memory); Process must not be called.
  bool ok() const { return ok_; }
  // One frame (kFrame samples each): the microphone and the linear canceller's output for it;
  // their difference is the canceller's echo estimate. `out` is the output kDelaySamples late.
  void Process(const int16_t* microphone, const int16_t* error, int16_t* out);

 private:
  // Per-bin arrays are padded to whole SIMD vectors, so that their loops vectorise without a
  // remainder; the padding bins stay zero.
  static constexpr size_t kPadded = (kBins + 3) / 4 * 4;
  using Bins = std::array<float, kPadded>;

  // The gains of one hop's bins, from the forward transform into the inverse's input.
  void Hop(size_t hop);
  void TrackNoise(const Bins& errorPower);
  void UpdateLeak(const Bins& errorPower, const Bins& microphonePower, const Bins& echoPower);

  struct Transforms;  // the FFT's plans and buffers
  Transforms* fft_ = nullptr;
  bool ok_ = false;

  std::array<float, kWindow> window_{};  // square-root periodic Hann
  // The last three hops of the canceller's output and of its echo estimate: the previous
  // frame's last hop, then this frame's two.
  std::array<float, kHop + kFrame> errorIn_{};
  std::array<float, kHop + kFrame> echoIn_{};
  std::array<float, kHop> overlap_{};  // the second half of the last synthesis window
  Bins residual_{};                    // residual echo power per bin, with its tail
  Bins noise_{};                       // background noise power per bin
  Bins smoothed_{};                    // the error's power, smoothed, for the noise
  static constexpr size_t kNoiseWindows = 6;
  std::array<Bins, kNoiseWindows> windowMinimum_{};  // its minimum in each of the last windows
  size_t noiseWindow_ = 0;                           // the window being filled
  uint32_t noiseHops_ = 0;                           // hops in it so far
  Bins cleanPower_{};  // last hop's |gain x error|^2 (decision-directed)
  // Slow means of |E|^2, |M|^2 and |Y|^2 (error, microphone, echo estimate): their
  // fluctuations are what the leak's regression uses.
  Bins meanError_{};
  Bins meanMicrophone_{};
  Bins meanEcho_{};
  std::array<float, kBands> covariance_{};  // E[dE dY] per band
  std::array<float, kBands> coupling_{};    // E[dM dY] per band
  std::array<float, kBands> variance_{};    // E[dY^2] per band
  std::array<float, kBands> leak_{};
  Bins binLeak_{};        // each bin's band's leak
  uint32_t farHops_ = 0;  // hops with the far end active, while the regression warms up
  bool started_ = false;
};

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_RESIDUAL_ECHO_SUPPRESSOR_H_
