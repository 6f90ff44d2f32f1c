/*
 * Adapts capture and playback streams to the COM-style interfaces that clients call. Buffer calls
 * and their results pass through unchanged, so packet and buffer state stays in the stream and two
 * objects made from one stream share it. The clock works on the common stream base, so it serves
 * both directions, and it answers the frequency itself.
 */
#include "platform/pulse/pulse_stream_services.h"

#include <utility>

#include "platform/pulse/pulse_com_object.h"

namespace sonavel::platform::pulse {
namespace {

class CaptureClient final : public ComObject<IAudioCaptureClient> {
 public:
  explicit CaptureClient(std::shared_ptr<CaptureStream> stream) : stream_(std::move(stream)) {}

  HRESULT GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition) override {
    return stream_->GetBuffer(data, framesToRead, flags, devicePosition, qpcPosition);
  }
  HRESULT ReleaseBuffer(UINT32 framesRead) override { return stream_->ReleaseBuffer(framesRead); }
  HRESULT GetNextPacketSize(UINT32* framesInNextPacket) override {
    return stream_->NextPacketSize(framesInNextPacket);
  }

 private:
  const std::shared_ptr<CaptureStream> stream_;
};

class RenderClient final : public ComObject<IAudioRenderClient> {
 public:
  explicit RenderClient(std::shared_ptr<PlaybackStream> stream) : stream_(std::move(stream)) {}

  HRESULT GetBuffer(UINT32 framesRequested, BYTE** data) override {
    return stream_->GetBuffer(framesRequested, data);
  }
  HRESULT ReleaseBuffer(UINT32 framesWritten, DWORD flags) override {
    return stream_->ReleaseBuffer(framesWritten, flags);
  }

 private:
  const std::shared_ptr<PlaybackStream> stream_;
};

// Positions in frames: the frequency is the stream's sample rate.
class AudioClock final : public ComObject<IAudioClock> {
 public:
  explicit AudioClock(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

  // Reads the request, which is fixed when the stream is constructed, so this succeeds even on an
  // invalidated stream. Dividing a position by it gives seconds: 96000 frames at 48000 Hz is 2 s.
  HRESULT GetFrequency(UINT64* frequency) override {
    if (frequency == nullptr) {
      return E_POINTER;
    }
    *frequency = stream_->request().sampleSpec.rate;
    return S_OK;
  }
  HRESULT GetPosition(UINT64* position, UINT64* qpcPosition) override {
    if (position == nullptr) {
      return E_POINTER;
    }
    // Only position is checked here; qpcPosition is handed on as it came, null included.
    return stream_->Position(position, qpcPosition);
  }

 private:
  const std::shared_ptr<PulseStream> stream_;
};

}  // namespace

// Plain new throws std::bad_alloc on failure, so none of these three factories returns null.
IAudioCaptureClient* NewCaptureClient(std::shared_ptr<CaptureStream> stream) {
  return new CaptureClient(std::move(stream));
}

IAudioRenderClient* NewRenderClient(std::shared_ptr<PlaybackStream> stream) {
  return new RenderClient(std::move(stream));
}

IAudioClock* NewAudioClock(std::shared_ptr<PulseStream> stream) {
  return new AudioClock(std::move(stream));
}

}  // namespace sonavel::platform::pulse
