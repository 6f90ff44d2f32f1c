// Peak and RMS level of 16-bit samples, in dB relative to full scale (a full-scale square wave
// reads 0 dBFS RMS, a full-scale sine -3 dBFS).
#ifndef SONAVEL_TOOLS_SONAVEL_CAPTURE_LEVEL_METER_H_
#define SONAVEL_TOOLS_SONAVEL_CAPTURE_LEVEL_METER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace sonavel_capture {

class LevelMeter {
 public:
  void Add(const int16_t* samples, size_t count);
  // Adds what another meter has seen, as if its samples had been added here.
  void Merge(const LevelMeter& other);
  void Reset();

  uint64_t Samples() const { return samples_; }
  // -infinity for silence or no samples.
  double PeakDbfs() const;
  double RmsDbfs() const;

 private:
  uint64_t samples_ = 0;
  int32_t peak_ = 0;  // largest magnitude seen, up to 32768
  double sumOfSquares_ = 0;
};

// "-12.3 dBFS", or "-inf dBFS" for silence.
std::string FormatDbfs(double dbfs);

// A bar of `width` characters for a level between -60 dBFS (empty) and 0 dBFS (full).
std::string LevelBar(double dbfs, int width);

}  // namespace sonavel_capture

#endif  // SONAVEL_TOOLS_SONAVEL_CAPTURE_LEVEL_METER_H_
