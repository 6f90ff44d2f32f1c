#include "platform/sim/audio_service.h"
#include "platform/sim/engine_core.h"
#include "platform/sim/objects.h"

namespace sonavel::platform::sim {
namespace {

// Positions in frames of the stream's format: frequency is its sample rate; a render stream's
// position is what the engine has played, a capture stream's what it has captured.
class SimAudioClock final : public AudioService<IAudioClock> {
 public:
  using AudioService::AudioService;

  HRESULT GetFrequency(UINT64* frequency) override {
    if (HRESULT hr = InjectedFault("IAudioClock::GetFrequency", client()->endpoint()); hr) {
      return hr;
    }
    if (frequency == nullptr) {
      return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
    HRESULT hr = S_OK;
    if (const Stream* stream = client()->UsableStream(&hr)) {
      *frequency = stream->format().sampleRate;
    }
    return hr;
  }

  HRESULT GetPosition(UINT64* position, UINT64* qpcPosition) override {
    if (HRESULT hr = InjectedFault("IAudioClock::GetPosition", client()->endpoint()); hr) {
      return hr;
    }
    if (position == nullptr) {
      return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
    HRESULT hr = S_OK;
    if (const Stream* stream = client()->UsableStream(&hr)) {
      *position = stream->position;
      if (qpcPosition != nullptr) {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        *qpcPosition = static_cast<UINT64>(now.QuadPart);
      }
    }
    return hr;
  }
};

}  // namespace

IAudioClock* NewAudioClock(SimAudioClient* client) {
  return new (std::nothrow) SimAudioClock(client);
}

}  // namespace sonavel::platform::sim
