// A record stream: a loopback client records the sink's monitor source, a capture client the
// source. The server's fragments go into the client's queue as they arrive; the client reads
// them in packets of one period.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_CAPTURE_STREAM_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_CAPTURE_STREAM_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

#include "platform/pulse/arrival_estimate.h"
#include "platform/pulse/capture_queue.h"
#include "platform/pulse/pulse_stream.h"

namespace sonavel::platform::pulse {

class CaptureStream final : public PulseStream {
 public:
  // S_OK with the stream connected (corked) in *stream, or AUDCLNT_E_DEVICE_INVALIDATED.
  static HRESULT Create(std::shared_ptr<Connection> connection, StreamRequest request,
                        std::shared_ptr<CaptureStream>* stream);
  ~CaptureStream() override;

  HRESULT NextPacketSize(UINT32* frames);
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition);
  HRESULT ReleaseBuffer(UINT32 frames);

  HRESULT Padding(UINT32* frames) override;
  HRESULT Position(UINT64* position, UINT64* qpcPosition) override;

  const CaptureQueue& queue() const { return queue_; }

 private:
  CaptureStream(std::shared_ptr<Connection> connection, StreamRequest request);
  static void OnReadable(pa_stream* stream, size_t bytes, void* self);
  void ReadAll();
  void OnReset(const Connection::Lock& lock) override;
  bool Reconnect(uint32_t input) override;
  pa_buffer_attr Attributes() const;

  CaptureQueue queue_;
  ArrivalEstimate arrival_;  // main-loop lock
  // When NextPacketSize last took the server's data (steady clock, its ticks).
  std::atomic<int64_t> lastTaken_{std::numeric_limits<int64_t>::min() / 2};
};

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_CAPTURE_STREAM_H_
