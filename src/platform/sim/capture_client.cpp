/*
 * Forwards capture calls to the client's CaptureStream, which does the packet bookkeeping. Each
 * call asks for an injected fault first, checks its required pointers if it has any, then takes
 * the engine lock and gets the usable stream before forwarding. A fault therefore wins over a bad
 * argument, and a bad argument over an invalid device.
 */
#include "platform/sim/audio_service.h"
#include "platform/sim/capture_stream.h"
#include "platform/sim/engine_core.h"
#include "platform/sim/objects.h"

namespace sonavel::platform::sim {
namespace {

class SimCaptureClient final : public AudioService<IAudioCaptureClient> {
 public:
  using AudioService::AudioService;

  HRESULT GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition) override {
    if (HRESULT hr = InjectedFault("IAudioCaptureClient::GetBuffer", client()->endpoint()); hr) {
      return hr;
    }
    if (data == nullptr || framesToRead == nullptr || flags == nullptr) {
      return E_POINTER;
    }
    // Held until the stream call returns, so that the validity check and the change to the packet
    // ring happen as one step.
    std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
    HRESULT hr = S_OK;
    CaptureStream* stream = Usable(&hr);
    return stream != nullptr
               ? stream->GetBuffer(data, framesToRead, flags, devicePosition, qpcPosition)
               : hr;
  }

  HRESULT ReleaseBuffer(UINT32 framesRead) override {
    if (HRESULT hr = InjectedFault("IAudioCaptureClient::ReleaseBuffer", client()->endpoint());
        hr) {
      return hr;
    }
    std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
    HRESULT hr = S_OK;
    CaptureStream* stream = Usable(&hr);
    return stream != nullptr ? stream->ReleaseBuffer(framesRead) : hr;
  }

  HRESULT GetNextPacketSize(UINT32* framesInNextPacket) override {
    if (HRESULT hr = InjectedFault("IAudioCaptureClient::GetNextPacketSize", client()->endpoint());
        hr) {
      return hr;
    }
    if (framesInNextPacket == nullptr) {
      return E_POINTER;
    }
    std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
    HRESULT hr = S_OK;
    CaptureStream* stream = Usable(&hr);
    return stream != nullptr ? stream->GetNextPacketSize(framesInNextPacket) : hr;
  }

 private:
  // The cast is unchecked: this service must be created only for a client whose stream is a
  // CaptureStream. On null, the caller returns the reason left in *failure.
  CaptureStream* Usable(HRESULT* failure) const {
    return static_cast<CaptureStream*>(client()->UsableStream(failure));
  }
};

}  // namespace

IAudioCaptureClient* NewCaptureClient(SimAudioClient* client) {
  return new (std::nothrow) SimCaptureClient(client);
}

}  // namespace sonavel::platform::sim
