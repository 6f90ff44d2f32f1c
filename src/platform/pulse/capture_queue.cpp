/*
 * Regroups writes of any size into fixed-size packets through a ring of frames. Positions count
 * frames on from 0 and do not wrap; CopyIn and CopyOut alone reduce them modulo the capacity, and
 * writePosition_ is never more than that capacity ahead of readPosition_. Write appends and pushes
 * the start forward when room runs out. GetPacket copies out the oldest packet without consuming
 * it; ReleasePacket does that. The private helpers take no lock and rely on their public callers
 * holding mutex_, so they must not call a public method.
 */
#include "platform/pulse/capture_queue.h"

#include <algorithm>
#include <cstring>

namespace sonavel::platform::pulse {
namespace {

constexpr int64_t kUnitsPerSecond = 10000000;  // 100-ns units

}  // namespace

// The clamps keep later arithmetic defined: the capacity is a divisor in CopyIn and CopyOut, the
// rate one in GetPacket, and a capacity below one packet could never fill it. The buffers are
// sized from the clamped members, which must therefore stay declared before them.
CaptureQueue::CaptureQueue(uint32_t frameBytes, uint32_t capacityFrames, uint32_t packetFrames,
                           uint32_t sampleRate)
    : frameBytes_(frameBytes),
      capacityFrames_(std::max(capacityFrames, std::max(packetFrames, 1u))),
      packetFrames_(std::max(packetFrames, 1u)),
      sampleRate_(std::max(sampleRate, 1u)),
      ring_(static_cast<size_t>(capacityFrames_) * frameBytes),
      packet_(static_cast<size_t>(packetFrames_) * frameBytes) {}

bool CaptureQueue::Write(const void* data, uint32_t frames, int64_t endTime) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (frames > capacityFrames_) {
    // More than the queue holds: only the newest frames can be kept.
    const uint32_t skipped = frames - capacityFrames_;
    writePosition_ += skipped;
    // Nothing queued earlier survives, as the frames kept fill the whole ring.
    readPosition_ = writePosition_;
    dropped_ += skipped;
    discontinuity_ = true;
    if (bytes != nullptr) {
      bytes += static_cast<size_t>(skipped) * frameBytes_;
    }
    frames = capacityFrames_;
  }
  const uint64_t queued = writePosition_ - readPosition_;
  // With a capacity of 1000, 800 frames queued and 300 arriving, the start moves on by 100. This
  // has to come before CopyIn, which overwrites exactly those oldest frames.
  if (queued + frames > capacityFrames_) {
    const uint64_t overflow = queued + frames - capacityFrames_;
    readPosition_ += overflow;
    dropped_ += overflow;
    discontinuity_ = true;
  }
  CopyIn(writePosition_, bytes, frames);
  if (bytes == nullptr) {
    AddHole(writePosition_, writePosition_ + frames);
  }
  writePosition_ += frames;
  // Changes together with writePosition_ under one lock, as GetPacket counts back from the pair.
  endTime_ = endTime;
  return writePosition_ - readPosition_ >= packetFrames_;
}

uint32_t CaptureQueue::NextPacketFrames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return writePosition_ - readPosition_ >= packetFrames_ ? packetFrames_ : 0;
}

uint32_t CaptureQueue::QueuedFrames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<uint32_t>(writePosition_ - readPosition_);
}

HRESULT CaptureQueue::GetPacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                UINT64* qpcPosition) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (packetHeld_) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  *data = nullptr;
  *frames = 0;
  *flags = 0;
  if (writePosition_ - readPosition_ < packetFrames_) {
    if (devicePosition != nullptr) {
      *devicePosition = 0;
    }
    if (qpcPosition != nullptr) {
      *qpcPosition = 0;
    }
    return AUDCLNT_S_BUFFER_EMPTY;
  }
  const uint64_t begin = readPosition_;
  const uint64_t end = begin + packetFrames_;
  // The client reads this copy after the lock is released, so Write may reuse the ring's space
  // while the packet is held.
  CopyOut(begin, packet_.data(), packetFrames_);
  // The mark waits for a packet to carry it: a drop during a hold shows on the next successful
  // GetPacket.
  if (discontinuity_) {
    *flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    discontinuity_ = false;
  }
  if (IsHole(begin, end)) {
    *flags |= AUDCLNT_BUFFERFLAGS_SILENT;
  }
  *data = packet_.data();
  *frames = packetFrames_;
  if (devicePosition != nullptr) {
    *devicePosition = begin;
  }
  if (qpcPosition != nullptr) {
    // If 960 frames lie between the packet's start and the write position at 48000 Hz, the age is
    // 960 * 10000000 / 48000 = 200000 units, so the packet is dated 20 ms before endTime_.
    const int64_t age =
        static_cast<int64_t>(writePosition_ - begin) * kUnitsPerSecond / sampleRate_;
    *qpcPosition = static_cast<UINT64>(std::max<int64_t>(0, endTime_ - age));
  }
  packetHeld_ = true;
  heldPosition_ = begin;
  return S_OK;
}

HRESULT CaptureQueue::ReleasePacket(UINT32 frames) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!packetHeld_) {
    return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
  }
  if (frames != 0 && frames != packetFrames_) {
    return AUDCLNT_E_INVALID_SIZE;
  }
  packetHeld_ = false;
  if (frames != 0) {
    // Frames dropped for an overflow while the packet was held may already have moved the start.
    readPosition_ = std::max(readPosition_, heldPosition_ + frames);
    ForgetHolesBefore(readPosition_);
  }
  return S_OK;
}

// A held packet is forgotten as well, so releasing it afterwards with a nonzero count gives
// AUDCLNT_E_OUT_OF_ORDER. The count in dropped_ carries on.
void CaptureQueue::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  readPosition_ = 0;
  writePosition_ = 0;
  discontinuity_ = false;
  packetHeld_ = false;
  holeCount_ = 0;
  endTime_ = 0;
}

uint64_t CaptureQueue::FramesReceived() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return writePosition_;
}

uint64_t CaptureQueue::FramesDropped() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return dropped_;
}

// Copies in two parts when the range crosses the ring's end: with a capacity of 1000, 300 frames
// at position 2900 put 100 at index 900 and 200 at index 0. More frames than the capacity would
// overrun the ring.
void CaptureQueue::CopyIn(uint64_t position, const uint8_t* data, uint32_t frames) {
  const uint32_t start = static_cast<uint32_t>(position % capacityFrames_);
  const uint32_t first = std::min(frames, capacityFrames_ - start);
  uint8_t* ring = ring_.data();
  if (data == nullptr) {
    std::memset(ring + static_cast<size_t>(start) * frameBytes_, 0,
                static_cast<size_t>(first) * frameBytes_);
    std::memset(ring, 0, static_cast<size_t>(frames - first) * frameBytes_);
    return;
  }
  std::memcpy(ring + static_cast<size_t>(start) * frameBytes_, data,
              static_cast<size_t>(first) * frameBytes_);
  std::memcpy(ring, data + static_cast<size_t>(first) * frameBytes_,
              static_cast<size_t>(frames - first) * frameBytes_);
}

void CaptureQueue::CopyOut(uint64_t position, uint8_t* out, uint32_t frames) const {
  const uint32_t start = static_cast<uint32_t>(position % capacityFrames_);
  const uint32_t first = std::min(frames, capacityFrames_ - start);
  const uint8_t* ring = ring_.data();
  std::memcpy(out, ring + static_cast<size_t>(start) * frameBytes_,
              static_cast<size_t>(first) * frameBytes_);
  std::memcpy(out + static_cast<size_t>(first) * frameBytes_, ring,
              static_cast<size_t>(frames - first) * frameBytes_);
}

// Looking for one range that covers the whole packet is enough because AddHole joins adjoining
// holes. A packet that is only partly hole is not reported.
bool CaptureQueue::IsHole(uint64_t begin, uint64_t end) const {
  for (size_t i = 0; i < holeCount_; ++i) {
    if (holes_[i].begin <= begin && end <= holes_[i].end) {
      return true;
    }
  }
  return false;
}

void CaptureQueue::AddHole(uint64_t begin, uint64_t end) {
  if (holeCount_ > 0 && holes_[holeCount_ - 1].end == begin) {
    holes_[holeCount_ - 1].end = end;
    return;
  }
  if (holeCount_ == kMaxHoles) {
    // Only the flag of the oldest hole is lost; its frames are zeros all the same.
    std::move(holes_.begin() + 1, holes_.end(), holes_.begin());
    --holeCount_;
  }
  holes_[holeCount_++] = Range{begin, end};
}

// Compacts the array in place, keeping the order that AddHole needs to find the newest hole last.
// A range's end is exclusive, so a hole ending exactly at the position goes too.
void CaptureQueue::ForgetHolesBefore(uint64_t position) {
  size_t kept = 0;
  for (size_t i = 0; i < holeCount_; ++i) {
    if (holes_[i].end > position) {
      holes_[kept++] = holes_[i];
    }
  }
  holeCount_ = kept;
}

}  // namespace sonavel::platform::pulse
