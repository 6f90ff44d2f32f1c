// The shared-mode audio client over a backend stream. It keeps the client's state (initialised,
// started, the event, a buffer handed out by its capture or render client) and checks every
// call against it; its services reach the stream through it and keep it alive.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_AUDIO_CLIENT_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_AUDIO_CLIENT_H_

#include <memory>
#include <mutex>

#include "platform/core_audio/application_loopback.h"
#include "platform/core_audio/backend.h"
#include "platform/core_audio/com_object.h"

namespace sonavel {
namespace platform {

// Also offers ISonavelSessionLoopback (platform/core_audio/application_loopback.h). Released,
// never deleted through an interface (com_object.h).
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class AudioClientObject final : public ComObject<IAudioClient>, public ISonavelSessionLoopback {
 public:
  AudioClientObject(std::shared_ptr<AudioBackend> backend,
                    std::shared_ptr<BackendEndpoint> endpoint);
  ~AudioClientObject() override;

  HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                       REFERENCE_TIME bufferDuration, REFERENCE_TIME periodicity,
                                       const WAVEFORMATEX* format,
                                       LPCGUID audioSessionGuid) override;
  HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrames) override;
  HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override;
  HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrames) override;
  HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode,
                                              const WAVEFORMATEX* format,
                                              WAVEFORMATEX** closestMatch) override;
  HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) override;
  HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod,
                                            REFERENCE_TIME* minimumPeriod) override;
  HRESULT STDMETHODCALLTYPE Start() override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE Reset() override;
  HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) override;
  HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
  HRESULT STDMETHODCALLTYPE SetLoopbackSession(UINT64 sessionId, DWORD flags) override;

  // For the services.
  HRESULT Fault(const char* operation) const {
    return backend_->InjectedFault(operation, endpoint_.get(), nullptr);
  }
  HRESULT CaptureGetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                           UINT64* qpcPosition);
  HRESULT CaptureReleaseBuffer(UINT32 frames);
  HRESULT CaptureNextPacketSize(UINT32* frames);
  HRESULT RenderGetBuffer(UINT32 frames, BYTE** data);
  HRESULT RenderReleaseBuffer(UINT32 frames, DWORD flags);
  HRESULT ClockFrequency(UINT64* frequency);
  HRESULT ClockPosition(UINT64* position, UINT64* qpcPosition);

 private:
  using Lock = std::lock_guard<std::mutex>;
  // Under the lock: the stream when initialised and still valid, else null with the reason.
  BackendStream* UsableStream(HRESULT* failure);
  // Under the lock: the endpoint's (or, once initialised, the stream's) validity.
  HRESULT Validity();
  // The common course of a call on the initialised stream: the injected fault, the pointers,
  // the lock, a usable stream, then `action(stream)`.
  template <class Action>
  HRESULT OnStream(const char* operation, bool pointersGiven, Action action);

  const std::shared_ptr<AudioBackend> backend_;
  const std::shared_ptr<BackendEndpoint> endpoint_;
  std::mutex mutex_;
  std::unique_ptr<BackendStream> stream_;
  StreamKind kind_ = StreamKind::kLoopback;
  AudioFormat format_;
  bool eventDriven_ = false;
  bool started_ = false;
  HANDLE event_ = nullptr;
  bool bufferHeld_ = false;  // by the capture or render client
  UINT32 heldFrames_ = 0;
  UINT64 session_ = 0;  // SetLoopbackSession
  DWORD sessionFlags_ = 0;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_AUDIO_CLIENT_H_
