// One endpoint the DMO reads: a shared-mode capture stream on a microphone, or a loopback stream
// on a render endpoint (what it plays, the echo canceller's reference). Packets come out as mono
// float samples with the time of their first sample.
#ifndef SONAVEL_PLATFORM_DMO_ENDPOINT_STREAM_H_
#define SONAVEL_PLATFORM_DMO_ENDPOINT_STREAM_H_

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/core_audio/core_audio.h"

namespace sonavel::platform::dmo {

class EndpointStream {
 public:
  EndpointStream() = default;
  ~EndpointStream() { Close(); }
  EndpointStream(const EndpointStream&) = delete;
  EndpointStream& operator=(const EndpointStream&) = delete;

  // The index-th active endpoint of the flow (-1: the default console endpoint); a render
  // endpoint is opened for loopback. Starts the stream.
  HRESULT Open(IMMDeviceEnumerator* enumerator, EDataFlow flow, int index);
  void Close();
  bool IsOpen() const { return client_ != nullptr; }
  uint32_t Rate() const { return rate_; }

  // Calls sink(samples, count, qpcTime, discontinuity) for every packet waiting (discontinuity:
  // samples were lost before this packet). A failure of the stream
  // (an endpoint unplugged, a server gone) is returned.
  template <class Sink>
  HRESULT ReadAll(Sink&& sink) {
    for (int packets = 0; packets < 64; ++packets) {
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 qpc = 0;
      HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, &qpc);
      if (hr == AUDCLNT_S_BUFFER_EMPTY) {
        return S_OK;
      }
      if (FAILED(hr)) {
        return hr;
      }
      const auto converting = std::chrono::steady_clock::now();
      const size_t count = ToMono(data, frames, flags);
      conversionTime_ += std::chrono::steady_clock::now() - converting;
      hr = capture_->ReleaseBuffer(frames);
      if (FAILED(hr)) {
        return hr;
      }
      sink(mono_.data(), count, static_cast<int64_t>(qpc),
           (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0);
    }
    return S_OK;
  }
  // Time spent converting packets since the last call: the stream's own work, without the
  // audio engine's calls.
  std::chrono::nanoseconds TakeConversionTime() {
    const std::chrono::nanoseconds spent = conversionTime_;
    conversionTime_ = {};
    return spent;
  }

 private:
  size_t ToMono(const BYTE* data, UINT32 frames, DWORD flags);

  IMMDevice* device_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  HANDLE dataReady_ = nullptr;
  uint32_t rate_ = 0;
  uint16_t channels_ = 0;
  bool float32_ = false;
  std::vector<float> mono_;
  std::chrono::nanoseconds conversionTime_{};
};

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_ENDPOINT_STREAM_H_
