/*
 * Forwards the client's buffer calls to its RenderStream. Each call first asks for an injected
 * fault, then takes the engine lock and looks up the stream through the audio client. GetBuffer
 * and ReleaseBuffer lock separately, so other engine work can go on while the client fills its
 * buffer.
 */
#include "platform/sim/audio_service.h"
#include "platform/sim/engine_core.h"
#include "platform/sim/objects.h"
#include "platform/sim/render_stream.h"

namespace sonavel::platform::sim {
namespace {

class SimRenderClient final : public AudioService<IAudioRenderClient> {
 public:
  using AudioService::AudioService;

  HRESULT GetBuffer(UINT32 framesRequested, BYTE** data) override {
    if (HRESULT hr = InjectedFault("IAudioRenderClient::GetBuffer", client()->endpoint()); hr) {
      return hr;
    }
    if (data == nullptr) {
      return E_POINTER;
    }
    *data = nullptr;
    std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
    HRESULT hr = S_OK;
    // Looked up anew under the lock on each call, so a null stream ends the call with the failure
    // code stored in hr.
    RenderStream* stream = Usable(&hr);
    return stream != nullptr ? stream->GetBuffer(framesRequested, data) : hr;
  }

  HRESULT ReleaseBuffer(UINT32 framesWritten, DWORD flags) override {
    if (HRESULT hr = InjectedFault("IAudioRenderClient::ReleaseBuffer", client()->endpoint()); hr) {
      return hr;
    }
    std::lock_guard<std::mutex> lock(EngineCore::Instance().mutex);
    HRESULT hr = S_OK;
    RenderStream* stream = Usable(&hr);
    return stream != nullptr ? stream->ReleaseBuffer(framesWritten, flags) : hr;
  }

 private:
  RenderStream* Usable(HRESULT* failure) const {
    // The client's stream must be a RenderStream, since static_cast checks nothing.
    return static_cast<RenderStream*>(client()->UsableStream(failure));
  }
};

}  // namespace

IAudioRenderClient* NewRenderClient(SimAudioClient* client) {
  return new (std::nothrow) SimRenderClient(client);
}

}  // namespace sonavel::platform::sim
