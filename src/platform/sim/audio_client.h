// The engine's shared-mode audio client. Its services (capture client, render client, clock)
// reach its stream through it and keep it alive.
#ifndef SONAVEL_PLATFORM_SIM_AUDIO_CLIENT_H_
#define SONAVEL_PLATFORM_SIM_AUDIO_CLIENT_H_

#include <memory>

#include "platform/sim/com_object.h"
#include "platform/sim/endpoint.h"
#include "platform/sim/stream.h"

namespace sonavel::platform::sim {

class SimAudioClient final : public ComObject<IAudioClient> {
 public:
  explicit SimAudioClient(std::shared_ptr<Endpoint> endpoint);
  ~SimAudioClient() override;

  HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                     const GUID* audioSessionGuid) override;
  HRESULT GetBufferSize(UINT32* bufferFrames) override;
  HRESULT GetStreamLatency(REFERENCE_TIME* latency) override;
  HRESULT GetCurrentPadding(UINT32* paddingFrames) override;
  HRESULT IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                            WAVEFORMATEX** closestMatch) override;
  HRESULT GetMixFormat(WAVEFORMATEX** deviceFormat) override;
  HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT Reset() override;
  HRESULT SetEventHandle(HANDLE eventHandle) override;
  HRESULT GetService(InterfaceId iid, void** out) override;

  // For the services, under the engine lock: the stream when the client is initialised and its
  // endpoint still valid, else null with the reason in *failure.
  Stream* UsableStream(HRESULT* failure) const;
  const Endpoint* endpoint() const { return endpoint_.get(); }

 private:
  // Under the engine lock: AUDCLNT_E_DEVICE_INVALIDATED or S_OK.
  HRESULT Validity() const;

  const std::shared_ptr<Endpoint> endpoint_;
  const uint64_t generation_;
  std::unique_ptr<Stream> stream_;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_AUDIO_CLIENT_H_
