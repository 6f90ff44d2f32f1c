// A playback stream: a render client writes into the server's buffer for the stream, whose
// target length is the client's buffer. Padding is what the server holds and has not asked
// to be replaced; the event is set whenever the server asks for more.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_PLAYBACK_STREAM_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_PLAYBACK_STREAM_H_

#include <memory>
#include <vector>

#include "platform/pulse/pulse_stream.h"

namespace sonavel::platform::pulse {

class PlaybackStream final : public PulseStream {
 public:
  // S_OK with the stream connected (corked) in *stream, or AUDCLNT_E_DEVICE_INVALIDATED.
  static HRESULT Create(std::shared_ptr<Connection> connection, StreamRequest request,
                        std::shared_ptr<PlaybackStream>* stream);
  ~PlaybackStream() override;

  HRESULT GetBuffer(UINT32 frames, BYTE** data);
  HRESULT ReleaseBuffer(UINT32 frames, DWORD flags);

  HRESULT Padding(UINT32* frames) override;
  HRESULT Position(UINT64* position, UINT64* qpcPosition) override;

 private:
  PlaybackStream(std::shared_ptr<Connection> connection, StreamRequest request);
  static void OnWritable(pa_stream* stream, size_t bytes, void* self);
  void OnReady() override;
  void OnReset(const Connection::Lock& lock) override;
  HRESULT PaddingLocked(UINT32* frames);
  uint64_t PlayedFramesLocked();

  std::vector<uint8_t> buffer_;  // what GetBuffer hands out, bufferFrames() frames
  UINT32 heldFrames_ = 0;        // frames handed out by GetBuffer, not yet released
  uint64_t positionOrigin_ = 0;  // frames played before the last Reset; main-loop lock
};

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_PLAYBACK_STREAM_H_
