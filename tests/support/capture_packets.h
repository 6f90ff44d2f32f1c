// Reads what a platform capture client (loopback or capture stream) has waiting.
#ifndef SONAVEL_TESTS_SUPPORT_CAPTURE_PACKETS_H_
#define SONAVEL_TESTS_SUPPORT_CAPTURE_PACKETS_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace test {

struct CapturedPacket {
  platform::UINT32 frames;
  platform::DWORD flags;
  platform::UINT64 devicePosition;
  platform::UINT64 qpcPosition;
};

// Reads every waiting packet: appends its samples (16-bit) and its description to the vectors
// given. The result of the last call: S_OK once nothing more waits, or the failure.
inline platform::HRESULT DrainPackets(platform::IAudioCaptureClient* capture, uint16_t channels,
                                      std::vector<int16_t>* samples,
                                      std::vector<CapturedPacket>* packets) {
  for (;;) {
    platform::UINT32 next = 0;
    platform::HRESULT hr = capture->GetNextPacketSize(&next);
    if (FAILED(hr) || next == 0) {
      return hr;
    }
    platform::BYTE* data = nullptr;
    CapturedPacket packet{};
    hr = capture->GetBuffer(&data, &packet.frames, &packet.flags, &packet.devicePosition,
                            &packet.qpcPosition);
    if (hr != S_OK) {
      return hr;
    }
    if (samples != nullptr) {
      const size_t count = static_cast<size_t>(packet.frames) * channels;
      const size_t at = samples->size();
      samples->resize(at + count);
      std::memcpy(samples->data() + at, data, count * sizeof(int16_t));
    }
    if (packets != nullptr) {
      packets->push_back(packet);
    }
    hr = capture->ReleaseBuffer(packet.frames);
    if (FAILED(hr)) {
      return hr;
    }
  }
}

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_SUPPORT_CAPTURE_PACKETS_H_
