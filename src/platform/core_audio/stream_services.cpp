// The services of an initialised audio client: capture client, render client and clock. Each
// holds a reference to its client; the client keeps the rules.
#include "platform/core_audio/audio_client.h"
#include "platform/core_audio/objects.h"

namespace sonavel {
namespace platform {
namespace {

// Takes a reference to the client on construction and gives it back on destruction, so the client
// outlives its services even if the caller releases the client first. The derived classes add only
// the fault and pointer checks and pass the work on.
template <class Interface>
class AudioService : public ComObject<Interface> {
 public:
  // The client must not be null, as it is used at once.
  explicit AudioService(AudioClientObject* client) : client_(client) { client_->AddRef(); }
  ~AudioService() override { client_->Release(); }

 protected:
  AudioClientObject* client() const { return client_; }

 private:
  AudioClientObject* const client_;
};

class CaptureClient final : public AudioService<IAudioCaptureClient> {
 public:
  using AudioService::AudioService;

  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                      UINT64* devicePosition, UINT64* qpcPosition) override {
    if (HRESULT hr = client()->Fault("IAudioCaptureClient::GetBuffer"); hr) {
      return hr;
    }
    // The two positions are not checked, so either may arrive as null and is passed on that way.
    if (data == nullptr || framesToRead == nullptr || flags == nullptr) {
      return E_POINTER;
    }
    return client()->CaptureGetBuffer(data, framesToRead, flags, devicePosition, qpcPosition);
  }

  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) override {
    if (HRESULT hr = client()->Fault("IAudioCaptureClient::ReleaseBuffer"); hr) {
      return hr;
    }
    // The frame count goes on unchecked; whether it suits the current packet is for the client to
    // decide.
    return client()->CaptureReleaseBuffer(framesRead);
  }

  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) override {
    if (HRESULT hr = client()->Fault("IAudioCaptureClient::GetNextPacketSize"); hr) {
      return hr;
    }
    if (framesInNextPacket == nullptr) {
      return E_POINTER;
    }
    return client()->CaptureNextPacketSize(framesInNextPacket);
  }
};

// The writing counterpart of CaptureClient: each GetBuffer and ReleaseBuffer is forwarded to the
// same client, which therefore sees both halves of the exchange.
class RenderClient final : public AudioService<IAudioRenderClient> {
 public:
  using AudioService::AudioService;

  HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 framesRequested, BYTE** data) override {
    if (HRESULT hr = client()->Fault("IAudioRenderClient::GetBuffer"); hr) {
      return hr;
    }
    if (data == nullptr) {
      return E_POINTER;
    }
    *data = nullptr;
    // The pointer was cleared first, so a refusal that does not write it leaves the caller with
    // null and not a stale buffer.
    return client()->RenderGetBuffer(framesRequested, data);
  }

  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesWritten, DWORD flags) override {
    if (HRESULT hr = client()->Fault("IAudioRenderClient::ReleaseBuffer"); hr) {
      return hr;
    }
    return client()->RenderReleaseBuffer(framesWritten, flags);
  }
};

// Positions in frames of the stream's format: the frequency is its sample rate.
class AudioClock final : public AudioService<IAudioClock> {
 public:
  using AudioService::AudioService;

  HRESULT STDMETHODCALLTYPE GetFrequency(UINT64* frequency) override {
    if (HRESULT hr = client()->Fault("IAudioClock::GetFrequency"); hr) {
      return hr;
    }
    if (frequency == nullptr) {
      return E_POINTER;
    }
    return client()->ClockFrequency(frequency);
  }

  // Dividing the position by the frequency gives seconds: at 48000, position 96000 is two seconds
  // into the stream.
  HRESULT STDMETHODCALLTYPE GetPosition(UINT64* position, UINT64* qpcPosition) override {
    if (HRESULT hr = client()->Fault("IAudioClock::GetPosition"); hr) {
      return hr;
    }
    // Only the position is required; qpcPosition may be null and is passed on as it is.
    if (position == nullptr) {
      return E_POINTER;
    }
    return client()->ClockPosition(position, qpcPosition);
  }

#ifdef _WIN32
  // The system's interface has one more method: the clock's frequency never changes here.
  HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) override {
    // The answer is a constant, so neither the client nor its injected faults are consulted, and
    // the stream's state makes no difference.
    if (characteristics == nullptr) {
      return E_POINTER;
    }
    *characteristics = AUDIOCLOCK_CHARACTERISTIC_FIXED_FREQ;
    return S_OK;
  }
#endif
};

}  // namespace

// The caller receives the service's first reference, and the client gains one of its own from the
// constructor. If the allocation fails, the constructor does not run and the client's count is
// unchanged.
IAudioCaptureClient* NewCaptureClient(AudioClientObject* client) {
  return NewObject<CaptureClient>(client);
}

IAudioRenderClient* NewRenderClient(AudioClientObject* client) {
  return NewObject<RenderClient>(client);
}

IAudioClock* NewAudioClock(AudioClientObject* client) {
  return NewObject<AudioClock>(client);
}

}  // namespace platform
}  // namespace sonavel
