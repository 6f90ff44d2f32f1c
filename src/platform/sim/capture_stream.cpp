/*
 * Turns each period of the endpoint's signal into packets in the client's format and keeps them in
 * a ring until the client has read them. Deliver maps channels, resamples if the rates differ and
 * passes whole packets to Enqueue, which makes room, stores and stamps them. The client then pairs
 * GetBuffer with ReleaseBuffer on the head packet; held_ marks the time between, when the head
 * must not move. Storage is sized once in the constructor, so pointers handed out stay valid while
 * later packets arrive.
 */
#include "platform/sim/capture_stream.h"

#include <algorithm>

#include "platform/sim/sample_conversion.h"

namespace sonavel::platform::sim {
namespace {

constexpr uint64_t kUnitsPerSecond = 10000000;

// Rounds down; 480 frames at 48000 Hz are 480 * 10000000 / 48000 = 100000 units, or 10 ms.
int64_t FramesToUnits(size_t frames, uint32_t rate) {
  return static_cast<int64_t>(frames * kUnitsPerSecond / rate);
}

}  // namespace

CaptureStream::CaptureStream(StreamKind kind, const StreamFormat& format, uint32_t bufferFrames,
                             bool eventDriven, uint32_t mixRate, uint16_t mixChannels,
                             REFERENCE_TIME devicePeriod, size_t maxPeriodFrames)
    : Stream(kind, format, bufferFrames, eventDriven),
      mixChannels_(mixChannels),
      devicePeriod_(devicePeriod),
      mapped_(maxPeriodFrames * format.channels) {
  // A period need not be a whole number of frames, so the ring is sized for the shortest packet
  // and the slots for the longest. With a period of 100000 units at 11025 Hz a packet is 110.25
  // frames: minPacket is 110 and slotFrames_ is 111 + 1 = 112. A buffer of 1102 frames then gets
  // 1102 / 110 + 2 = 12 slots.
  const uint64_t periodUnits = static_cast<uint64_t>(devicePeriod) * format.sampleRate;
  const size_t minPacket = std::max<size_t>(periodUnits / kUnitsPerSecond, 1);
  slotFrames_ = (periodUnits + kUnitsPerSecond - 1) / kUnitsPerSecond + 1;
  packets_.resize(bufferFrames / minPacket + 2);
  data_.resize(packets_.size() * slotFrames_ * format.blockAlign);
  packet_.resize(slotFrames_ * format.channels);
  if (format.sampleRate != mixRate) {
    resampler_ = std::make_unique<PushResampler>(format.channels, mixRate, format.sampleRate,
                                                 maxPeriodFrames);
    resampled_ = std::make_unique<FloatFifo>(format.channels, 4 * slotFrames_ + 256);
  }
}

uint8_t* CaptureStream::SlotData(size_t index) {
  const size_t slot = (head_ + index) % packets_.size();
  return &data_[slot * slotFrames_ * format().blockAlign];
}

// Adds the fraction of a frame carried over from earlier packets, so that packet lengths average
// out to the exact period. At 110.25 frames a period, the lengths run 110, 110, 110, 111 and then
// repeat.
size_t CaptureStream::NextResampledPacketFrames() const {
  const uint64_t units =
      packetRemainder_ + static_cast<uint64_t>(devicePeriod_) * format().sampleRate;
  return static_cast<size_t>(units / kUnitsPerSecond);
}

CaptureStream::DeliveryResult CaptureStream::Deliver(const float* signal, size_t frames,
                                                     bool silent, int64_t endQpc) {
  DeliveryResult result;
  const DWORD flags = silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
  const float* samples = signal;
  if (format().channels != mixChannels_) {
    MapChannels(signal, mixChannels_, frames, mapped_.data(), format().channels);
    samples = mapped_.data();
  }
  if (!resampler_) {
    // With equal rates the period becomes one packet, so frames must fit in slotFrames_. Its first
    // frame began one packet length before endQpc.
    Enqueue(samples, static_cast<uint32_t>(frames), flags,
            endQpc - FramesToUnits(frames, format().sampleRate), &result);
    return result;
  }
  resampler_->Process(samples, frames, resampled_.get());
  // The resampler's output need not line up with packet lengths, so one call may queue no packet,
  // one or several; the rest waits in resampled_ for the next period. The test for zero stops the
  // loop when a period is shorter than one frame.
  for (size_t next = NextResampledPacketFrames(); next > 0 && resampled_->Frames() >= next;
       next = NextResampledPacketFrames()) {
    resampled_->Pop(packet_.data(), next);
    // The remainder is kept in frames times kUnitsPerSecond and moves on only when a packet is
    // taken. Changing it before the Pop would not alter this packet, but skipping it would make
    // the stream drift from the device period.
    packetRemainder_ += static_cast<uint64_t>(devicePeriod_) * format().sampleRate;
    packetRemainder_ %= kUnitsPerSecond;
    // The packet has already been popped, so its length is added back to the frames still waiting
    // behind it to find how far its start lies before endQpc.
    const int64_t firstQpc =
        endQpc - FramesToUnits(resampled_->Frames() + next, format().sampleRate);
    Enqueue(packet_.data(), static_cast<uint32_t>(next), flags, firstQpc, &result);
  }
  return result;
}

void CaptureStream::Enqueue(const float* samples, uint32_t frames, DWORD flags, int64_t firstQpc,
                            DeliveryResult* result) {
  // The position advances even if this packet is dropped below, so the client sees the loss as a
  // gap in device positions.
  const uint64_t devicePosition = position;
  position += frames;
  // Make room: the oldest packets go unless the client is reading the oldest right now.
  while ((queuedFrames_ + frames > bufferFrames() || count_ == packets_.size()) && count_ > 0 &&
         !held_) {
    result->droppedPackets += 1;
    result->droppedFrames += Slot(0).frames;
    queuedFrames_ -= Slot(0).frames;
    head_ = (head_ + 1) % packets_.size();
    --count_;
    if (count_ > 0) {
      // The gap now lies just before the new oldest packet, so that one carries the flag. If the
      // queue ran empty, the flag waits for the packet about to be stored.
      Slot(0).flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    } else {
      discontinuityPending_ = true;
    }
  }
  // Still no room means that the head is held or the packet alone exceeds the buffer. The new
  // packet is dropped instead, and the next one stored will carry the flag.
  if (queuedFrames_ + frames > bufferFrames() || count_ == packets_.size()) {
    result->droppedPackets += 1;
    result->droppedFrames += frames;
    discontinuityPending_ = true;
    return;
  }
  FloatToClient(samples, static_cast<size_t>(frames) * format().channels, format().type,
                SlotData(count_));
  Packet& packet = Slot(count_);
  packet.frames = frames;
  packet.flags = flags;
  if (discontinuityPending_) {
    packet.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    discontinuityPending_ = false;
  }
  packet.devicePosition = devicePosition;
  // The stored value is unsigned, so a start time before zero is clamped rather than wrapped to a
  // huge number.
  packet.qpcPosition = static_cast<uint64_t>(std::max<int64_t>(firstQpc, 0));
  ++count_;
  queuedFrames_ += frames;
  result->packets += 1;
  result->frames += frames;
}

// A packet that is handed out still counts until it is released, so its size is reported here too.
HRESULT CaptureStream::GetNextPacketSize(UINT32* frames) const {
  *frames = count_ > 0 ? packets_[head_].frames : 0;
  return S_OK;
}

HRESULT CaptureStream::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                 UINT64* qpcPosition) {
  if (held_) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  // The empty case is a success code and leaves held_ false, so no ReleaseBuffer may follow it.
  // The two optional positions are left untouched.
  if (count_ == 0) {
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    return AUDCLNT_S_BUFFER_EMPTY;
  }
  const Packet& packet = Slot(0);
  // The client reads the slot after this call has returned; held_ keeps Enqueue from dropping the
  // head and reusing its memory meanwhile.
  held_ = true;
  *data = SlotData(0);
  *frames = packet.frames;
  *flags = packet.flags;
  if (devicePosition != nullptr) {
    *devicePosition = packet.devicePosition;
  }
  if (qpcPosition != nullptr) {
    *qpcPosition = packet.qpcPosition;
  }
  return S_OK;
}

HRESULT CaptureStream::ReleaseBuffer(UINT32 frames) {
  if (!held_) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  if (frames == 0) {
    held_ = false;  // nothing read: the packet stays
    return S_OK;
  }
  // A packet is consumed whole or not at all. After a wrong count it stays held, so the client can
  // call again with the right one.
  if (frames != Slot(0).frames) {
    return AUDCLNT_E_INVALID_SIZE;
  }
  held_ = false;
  queuedFrames_ -= frames;
  head_ = (head_ + 1) % packets_.size();
  --count_;
  return S_OK;
}

// Refused while a packet is handed out, because emptying the ring would let new packets overwrite
// the memory being read. Otherwise queued audio, positions and the carried fraction restart from
// zero, together with the resampler's state.
HRESULT CaptureStream::Reset() {
  if (held_) {
    return AUDCLNT_E_BUFFER_OPERATION_PENDING;
  }
  head_ = 0;
  count_ = 0;
  queuedFrames_ = 0;
  discontinuityPending_ = false;
  position = 0;
  packetRemainder_ = 0;
  if (resampler_) {
    resampler_->Reset();
    resampled_->Clear();
  }
  return S_OK;
}

}  // namespace sonavel::platform::sim
