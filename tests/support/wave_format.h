// Formats and ids as the platform layer takes them.
#ifndef SONAVEL_TESTS_SUPPORT_WAVE_FORMAT_H_
#define SONAVEL_TESTS_SUPPORT_WAVE_FORMAT_H_

#include <cstdint>
#include <string>

#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace test {

// 16-bit PCM at `rate` with `channels` interleaved channels.
inline platform::WAVEFORMATEX Pcm16(uint32_t rate, uint16_t channels) {
  platform::WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<uint16_t>(channels * 2);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

// An ASCII endpoint id as the platform's wide string.
inline std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_WAVE_FORMAT_H_
