// The buffer of a capture or loopback client: what the server sent, queued until the client
// reads it in packets of one device period, with the packets' device positions and capture
// times. The server's fragments may be of any size; the client always sees whole periods.
//
// One producer (the main-loop thread) and one consumer (the client's capture thread); a short
// mutex guards the positions. Storage is allocated once, at construction.
//
// When the client does not keep up, the oldest frames are dropped (the queue keeps the newest
// `capacityFrames`), and the next packet carries AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY. Holes
// in the server's data read as zeros, and a packet made only of a hole carries
// AUDCLNT_BUFFERFLAGS_SILENT.
#ifndef SONAVEL_PLATFORM_PULSE_CAPTURE_QUEUE_H_
#define SONAVEL_PLATFORM_PULSE_CAPTURE_QUEUE_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/core_audio/core_audio.h"

namespace sonavel::platform::pulse {

class CaptureQueue {
 public:
  // packetFrames >= 1, capacityFrames >= packetFrames, sampleRate >= 1.
  CaptureQueue(uint32_t frameBytes, uint32_t capacityFrames, uint32_t packetFrames,
               uint32_t sampleRate);

  // Producer. `data` null is a hole of `frames` silent frames. `endTime` is the performance-
  // counter time (100-ns units) at which the frame after the last one was captured. True when a
  // whole packet is waiting afterwards.
  bool Write(const void* data, uint32_t frames, int64_t endTime);

  // Consumer: the frames of the next packet, 0 while less than a packet is queued.
  uint32_t NextPacketFrames() const;
  uint32_t QueuedFrames() const;
  // S_OK with the next packet (valid until ReleasePacket); AUDCLNT_S_BUFFER_EMPTY with nulls and
  // zeros; AUDCLNT_E_OUT_OF_ORDER while a packet is held.
  HRESULT GetPacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                    UINT64* qpcPosition);
  // 0 keeps the packet for the next GetPacket; anything but 0 or the whole packet is
  // AUDCLNT_E_INVALID_SIZE; without a held packet AUDCLNT_E_OUT_OF_ORDER.
  HRESULT ReleasePacket(UINT32 frames);

  // Drops everything; positions start again at 0 (the client's Reset).
  void Clear();
  // The device position of the next frame to arrive: every frame received so far.
  uint64_t FramesReceived() const;
  uint64_t FramesDropped() const;

  uint32_t capacityFrames() const { return capacityFrames_; }
  uint32_t packetFrames() const { return packetFrames_; }

 private:
  struct Range {
    uint64_t begin;
    uint64_t end;
  };
  static constexpr size_t kMaxHoles = 8;

  void CopyIn(uint64_t position, const uint8_t* data, uint32_t frames);
  void CopyOut(uint64_t position, uint8_t* out, uint32_t frames) const;
  bool IsHole(uint64_t begin, uint64_t end) const;
  void AddHole(uint64_t begin, uint64_t end);
  void ForgetHolesBefore(uint64_t position);

  const uint32_t frameBytes_;
  const uint32_t capacityFrames_;
  const uint32_t packetFrames_;
  const uint32_t sampleRate_;
  std::vector<uint8_t> ring_;
  std::vector<uint8_t> packet_;

  mutable std::mutex mutex_;
  uint64_t readPosition_ = 0;
  uint64_t writePosition_ = 0;
  uint64_t dropped_ = 0;
  bool discontinuity_ = false;
  int64_t endTime_ = 0;  // capture time of writePosition_
  bool packetHeld_ = false;
  uint64_t heldPosition_ = 0;
  std::array<Range, kMaxHoles> holes_{};
  size_t holeCount_ = 0;
};

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_CAPTURE_QUEUE_H_
