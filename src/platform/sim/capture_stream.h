// A capture or loopback client's buffer: the engine queues packets of one device period in the
// client's format; the client reads them one at a time. A full buffer drops the oldest packets
// and flags the next one read as a discontinuity.
#ifndef SONAVEL_PLATFORM_SIM_CAPTURE_STREAM_H_
#define SONAVEL_PLATFORM_SIM_CAPTURE_STREAM_H_

#include <memory>
#include <vector>

#include "platform/sim/float_fifo.h"
#include "platform/sim/resampler.h"
#include "platform/sim/stream.h"

namespace sonavel::platform::sim {

class CaptureStream final : public Stream {
 public:
  CaptureStream(StreamKind kind, const StreamFormat& format, uint32_t bufferFrames,
                bool eventDriven, uint32_t mixRate, uint16_t mixChannels,
                REFERENCE_TIME devicePeriod, size_t maxPeriodFrames);
  bool ok() const { return !resampler_ || resampler_->ok(); }

  struct DeliveryResult {
    uint64_t packets = 0;
    uint64_t frames = 0;
    uint64_t droppedPackets = 0;
    uint64_t droppedFrames = 0;
  };
  // One period of the endpoint's signal (mix rate and channels) whose last frame ends at
  // endQpc (100-ns units).
  DeliveryResult Deliver(const float* signal, size_t frames, bool silent, int64_t endQpc);

  HRESULT GetNextPacketSize(UINT32* frames) const;
  HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition);
  HRESULT ReleaseBuffer(UINT32 frames);
  uint32_t Padding() const override { return static_cast<uint32_t>(queuedFrames_); }
  HRESULT Reset() override;

 private:
  struct Packet {
    uint32_t frames;
    DWORD flags;
    uint64_t devicePosition;
    uint64_t qpcPosition;
  };
  void Enqueue(const float* samples, uint32_t frames, DWORD flags, int64_t firstQpc,
               DeliveryResult* result);
  size_t NextResampledPacketFrames() const;
  Packet& Slot(size_t index) { return packets_[(head_ + index) % packets_.size()]; }
  uint8_t* SlotData(size_t index);

  uint16_t mixChannels_;
  REFERENCE_TIME devicePeriod_;
  size_t slotFrames_;
  std::vector<uint8_t> data_;    // one slot of slotFrames_ per packet
  std::vector<Packet> packets_;  // ring of queued packets
  size_t head_ = 0;
  size_t count_ = 0;
  size_t queuedFrames_ = 0;
  bool held_ = false;  // the head packet is handed out
  bool discontinuityPending_ = false;

  std::vector<float> mapped_;  // the period in the client's channels
  std::unique_ptr<PushResampler> resampler_;
  std::unique_ptr<FloatFifo> resampled_;
  std::vector<float> packet_;
  uint64_t packetRemainder_ = 0;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_CAPTURE_STREAM_H_
