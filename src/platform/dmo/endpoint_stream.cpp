#include "platform/dmo/endpoint_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/dmo/dmo_platform_names.h"
#include "platform/kernel/kernel.h"

namespace sonavel::platform::dmo {
namespace {

// Two periods: a capture client's buffer duration is also its latency on a sound server (it
// sends half a buffer at a time), and a microphone frame waits only so long for its reference.
constexpr REFERENCE_TIME kBufferDuration = 200000;  // 20 ms

template <class T>
void ReleaseAndClear(T** object) {
  if (*object != nullptr) {
    (*object)->Release();
    *object = nullptr;
  }
}

// The mean of the channels, scaled; the format is chosen once per packet, not per sample.
template <class Sample>
void DownMix(const BYTE* data, size_t frames, uint16_t channels, float scale, float* out) {
  const size_t count = frames * channels;
  if (channels == 1) {
    for (size_t i = 0; i < count; ++i) {
      Sample value;
      std::memcpy(&value, data + i * sizeof(Sample), sizeof(Sample));
      out[i] = static_cast<float>(value) * scale;
    }
    return;
  }
  if (channels == 2) {
    // The common case, without the loop over channels.
    for (size_t frame = 0; frame < frames; ++frame) {
      Sample pair[2];
      std::memcpy(pair, data + 2 * frame * sizeof(Sample), sizeof pair);
      out[frame] = (static_cast<float>(pair[0]) + static_cast<float>(pair[1])) * scale;
    }
    return;
  }
  for (size_t i = 0, frame = 0; i < count; i += channels, ++frame) {
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) {
      Sample value;
      std::memcpy(&value, data + (i + c) * sizeof(Sample), sizeof(Sample));
      sum += static_cast<float>(value);
    }
    out[frame] = sum * scale;
  }
}

}  // namespace

HRESULT EndpointStream::Open(IMMDeviceEnumerator* enumerator, EDataFlow flow, int index) {
  Close();
  HRESULT hr = S_OK;
  if (index < 0) {
    hr = enumerator->GetDefaultAudioEndpoint(flow, eConsole, &device_);
  } else {
    IMMDeviceCollection* collection = nullptr;
    hr = enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &collection);
    if (SUCCEEDED(hr)) {
      UINT count = 0;
      hr = collection->GetCount(&count);
      if (SUCCEEDED(hr)) {
        hr = static_cast<UINT>(index) < count ? collection->Item(static_cast<UINT>(index), &device_)
                                              : E_INVALIDARG;
      }
      collection->Release();
    }
  }
  if (SUCCEEDED(hr)) {
    hr = ActivateDmoAudioClient(device_, &client_);
  }
  WAVEFORMATEX* mix = nullptr;
  if (SUCCEEDED(hr)) {
    hr = client_->GetMixFormat(&mix);
  }
  if (SUCCEEDED(hr)) {
    rate_ = mix->nSamplesPerSec;
    channels_ = mix->nChannels;
    float32_ = mix->wBitsPerSample == 32;
    if (channels_ == 0 || rate_ == 0 || (mix->wBitsPerSample != 16 && !float32_)) {
      hr = AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
  }
  if (SUCCEEDED(hr)) {
    // Event-driven, though the DMO polls: a sound server then dates each packet as it arrives,
    // where a polled loopback stream's packets are dated from when the client reads them, and
    // the alignment of the reference with the microphone would wander by a poll.
    const DWORD flags = flow == eRender ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0;
    hr = client_->Initialize(
        AUDCLNT_SHAREMODE_SHARED,
        flags | AUDCLNT_STREAMFLAGS_NOPERSIST | AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration,
        0, mix, nullptr);
  }
  if (SUCCEEDED(hr)) {
    dataReady_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr = dataReady_ != nullptr ? client_->SetEventHandle(dataReady_) : E_OUTOFMEMORY;
  }
  CoTaskMemFree(mix);
  UINT32 bufferFrames = 0;
  if (SUCCEEDED(hr)) {
    hr = client_->GetBufferSize(&bufferFrames);
  }
  if (SUCCEEDED(hr)) {
    hr = GetDmoCaptureClient(client_, &capture_);
  }
  if (SUCCEEDED(hr)) {
    mono_.assign(std::max<UINT32>(bufferFrames, rate_ / 10), 0.0f);
    hr = client_->Start();
  }
  if (FAILED(hr)) {
    Close();
  }
  return hr;
}

void EndpointStream::Close() {
  if (client_ != nullptr) {
    client_->Stop();
  }
  ReleaseAndClear(&capture_);
  ReleaseAndClear(&client_);
  ReleaseAndClear(&device_);
  if (dataReady_ != nullptr) {
    CloseHandle(dataReady_);
    dataReady_ = nullptr;
  }
}

size_t EndpointStream::ToMono(const BYTE* data, UINT32 frames, DWORD flags) {
  const size_t count = std::min<size_t>(frames, mono_.size());
  if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
    std::fill_n(mono_.begin(), count, 0.0f);
    return count;
  }
  if (float32_) {
    DownMix<float>(data, count, channels_, 1.0f / channels_, mono_.data());
  } else {
    DownMix<int16_t>(data, count, channels_, 1.0f / (32768.0f * channels_), mono_.data());
  }
  return count;
}

}  // namespace sonavel::platform::dmo
