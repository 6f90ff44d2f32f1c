/*
 * Feeds fragments of captured audio into a queue and reads them back as fixed-size packets with
 * position, time stamp and flags. Write takes the end time of its fragment, from which the start
 * time of a packet is counted back. GetPacket lends one packet and ReleasePacket gives it back,
 * and that pairing has to be kept. Samples mostly rise by one per frame, so a packet's content
 * tells which frames it holds.
 */
#include "platform/pulse/capture_queue.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace sonavel::platform::pulse {
namespace {

// Mono 16-bit, 10-frame packets, 40 frames of room, 1000 Hz: one frame is 10000 units of 100 ns.
constexpr uint32_t kFrameBytes = 2;
constexpr uint32_t kPacket = 10;
// Room for exactly four packets.
constexpr uint32_t kCapacity = 40;
constexpr uint32_t kRate = 1000;

// Makes consecutive sample values, so lost, repeated or misplaced frames show up in a comparison.
std::vector<int16_t> Ramp(int16_t first, size_t frames) {
  std::vector<int16_t> samples(frames);
  std::iota(samples.begin(), samples.end(), first);
  return samples;
}

// Holds its own copy of the samples, so it can be compared after the queue's packet has been
// released.
struct Packet {
  HRESULT result;
  std::vector<int16_t> samples;
  DWORD flags;
  UINT64 position;
  UINT64 qpc;
};

// Takes the next packet and, unless told otherwise, returns it to the queue. Pass false to keep it
// held, for testing the release rules.
Packet Read(CaptureQueue& queue, bool release = true) {
  BYTE* data = nullptr;
  UINT32 frames = 0;
  Packet packet{};
  packet.result = queue.GetPacket(&data, &frames, &packet.flags, &packet.position, &packet.qpc);
  if (data != nullptr) {
    const auto* samples = reinterpret_cast<const int16_t*>(data);
    packet.samples.assign(samples, samples + frames);
  }
  // AUDCLNT_S_BUFFER_EMPTY is also a success code but lends no packet, so the test is for S_OK
  // itself.
  if (release && packet.result == S_OK) {
    EXPECT_EQ(queue.ReleasePacket(frames), S_OK);
  }
  return packet;
}

TEST(CaptureQueueTest, CutsFragmentsOfAnySizeIntoWholePackets) {
  CaptureQueue queue(kFrameBytes, kCapacity, kPacket, kRate);
  const std::vector<int16_t> ramp = Ramp(0, 23);
  EXPECT_FALSE(queue.Write(ramp.data(), 7, 70000));
  EXPECT_EQ(queue.NextPacketFrames(), 0u);
  EXPECT_EQ(Read(queue).result, AUDCLNT_S_BUFFER_EMPTY);
  // The first write left 7 frames, short of a packet, and returned false. These 16 bring the total
  // to 23, enough for two packets, and the result turns true.
  EXPECT_TRUE(queue.Write(ramp.data() + 7, 16, 230000));
  EXPECT_EQ(queue.NextPacketFrames(), kPacket);
  EXPECT_EQ(queue.QueuedFrames(), 23u);

  const Packet first = Read(queue);
  ASSERT_EQ(first.result, S_OK);
  EXPECT_EQ(first.samples, Ramp(0, 10));
  EXPECT_EQ(first.flags, 0u);
  EXPECT_EQ(first.position, 0u);
  EXPECT_EQ(first.qpc, 0u);  // 23 frames before the end time of frame 23
  const Packet second = Read(queue);
  EXPECT_EQ(second.samples, Ramp(10, 10));
  EXPECT_EQ(second.position, 10u);
  // The packet starts at frame 10, which is 13 frames before the end time: 230000 - 13 * 10000 =
  // 100000.
  EXPECT_EQ(second.qpc, 100000u);
  EXPECT_EQ(Read(queue).result, AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(queue.QueuedFrames(), 3u);
  EXPECT_EQ(queue.FramesReceived(), 23u);
}

TEST(CaptureQueueTest, PacketsWrapAroundTheRing) {
  CaptureQueue queue(kFrameBytes, kCapacity, kPacket, kRate);
  int16_t next = 0;
  int16_t expected = 0;
  // Nine fragments of 13 make 117 frames: eleven packets and 7 left over. The fourth fragment
  // covers frames 39 to 51 and so runs past the 40 frames of room. Reading after each write keeps
  // the queue from overflowing.
  for (int round = 0; round < 9; ++round) {
    const std::vector<int16_t> fragment = Ramp(next, 13);
    queue.Write(fragment.data(), 13, 0);
    next = static_cast<int16_t>(next + 13);
    for (Packet packet = Read(queue); packet.result == S_OK; packet = Read(queue)) {
      EXPECT_EQ(packet.samples, Ramp(expected, kPacket));
      expected = static_cast<int16_t>(expected + kPacket);
    }
  }
  EXPECT_EQ(expected, 110);
  EXPECT_EQ(queue.QueuedFrames(), 7u);
  EXPECT_EQ(queue.FramesDropped(), 0u);
}

TEST(CaptureQueueTest, OverflowDropsTheOldestAndFlagsTheNextPacket) {
  CaptureQueue queue(kFrameBytes, kCapacity, kPacket, kRate);
  const std::vector<int16_t> ramp = Ramp(0, 50);
  queue.Write(ramp.data(), 30, 0);
  // 30 + 20 frames exceed the room by 10, so frames 0 to 9 are dropped.
  queue.Write(ramp.data() + 30, 20, 500000);
  EXPECT_EQ(queue.QueuedFrames(), kCapacity);
  EXPECT_EQ(queue.FramesDropped(), 10u);

  const Packet first = Read(queue);
  EXPECT_EQ(first.samples, Ramp(10, 10));
  EXPECT_EQ(first.position, 10u);  // positions keep counting the dropped frames
  // Frame 10 lies 40 frames before the end time: 500000 - 40 * 10000 = 100000.
  EXPECT_EQ(first.qpc, 100000u);
  EXPECT_EQ(first.flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
  // The discontinuity is reported once, on the first packet after the gap.
  EXPECT_EQ(Read(queue).flags, 0u);
}

TEST(CaptureQueueTest, AFragmentLargerThanTheQueueKeepsItsNewestFrames) {
  CaptureQueue queue(kFrameBytes, kCapacity, kPacket, kRate);
  const std::vector<int16_t> ramp = Ramp(0, 55);
  queue.Write(ramp.data(), 55, 550000);
  const Packet first = Read(queue);
  // Of 55 frames the newest 40 stay, so reading starts at frame 15.
  EXPECT_EQ(first.samples, Ramp(15, 10));
  EXPECT_EQ(first.position, 15u);
  EXPECT_NE(first.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0u);
}

TEST(CaptureQueueTest, HolesReadAsSilenceAndWholeHolePacketsAreFlaggedSilent) {
  CaptureQueue queue(kFrameBytes, kCapacity, kPacket, kRate);
  // Starts at 1 so that no data sample is zero and could pass for silence.
  const std::vector<int16_t> ramp = Ramp(1, 25);
  queue.Write(ramp.data(), 5, 0);
  // Null data marks a hole. It covers frames 5 to 29, and the next write fills the queue to
  // exactly 40.
  queue.Write(nullptr, 25, 0);
  queue.Write(ramp.data(), 10, 0);

  const Packet mixed = Read(queue);  // frames 0-9: five of data, five of the hole
  // A packet that is partly data must not be flagged silent, since a reader may ignore the samples
  // of a silent packet.
  EXPECT_EQ(mixed.flags, 0u);
  EXPECT_EQ(std::vector<int16_t>(mixed.samples.begin() + 5, mixed.samples.end()),
            std::vector<int16_t>(5, 0));
  const Packet silent = Read(queue);  // frames 10-19: inside the hole
  EXPECT_EQ(silent.flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));
  EXPECT_EQ(silent.samples, std::vector<int16_t>(10, 0));
  EXPECT_EQ(Read(queue).flags, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));  // 20-29
  const Packet data = Read(queue);
  EXPECT_EQ(data.flags, 0u);
  EXPECT_EQ(data.samples, Ramp(1, 10));
}

TEST(CaptureQueueTest, ReleaseRulesFollowThePlatform) {
  CaptureQueue queue(kFrameBytes, kCapacity, kPacket, kRate);
  const std::vector<int16_t> ramp = Ramp(0, 20);
  queue.Write(ramp.data(), 20, 0);
  EXPECT_EQ(queue.ReleasePacket(kPacket), AUDCLNT_E_OUT_OF_ORDER);  // nothing held

  const Packet held = Read(queue, false);
  EXPECT_EQ(Read(queue, false).result, AUDCLNT_E_OUT_OF_ORDER);  // one packet at a time
  // A held packet is released whole or not at all; other counts are refused and leave it held.
  EXPECT_EQ(queue.ReleasePacket(3), AUDCLNT_E_INVALID_SIZE);
  EXPECT_EQ(queue.ReleasePacket(0), S_OK);  // kept: the same packet comes again
  // This read succeeds because releasing 0 frames ended the hold without moving on.
  EXPECT_EQ(Read(queue).samples, held.samples);
  EXPECT_EQ(Read(queue).samples, Ramp(10, 10));
}

TEST(CaptureQueueTest, ClearStartsOverAtPositionZero) {
  CaptureQueue queue(kFrameBytes, kCapacity, kPacket, kRate);
  const std::vector<int16_t> ramp = Ramp(0, 30);
  queue.Write(ramp.data(), 30, 0);
  Read(queue);
  queue.Clear();
  EXPECT_EQ(queue.QueuedFrames(), 0u);
  EXPECT_EQ(queue.FramesReceived(), 0u);
  queue.Write(ramp.data(), 10, 100000);
  const Packet packet = Read(queue);
  // Without the reset this packet would be at position 30, after the frames written before.
  EXPECT_EQ(packet.position, 0u);
  EXPECT_EQ(packet.samples, Ramp(0, 10));
}

}  // namespace
}  // namespace sonavel::platform::pulse
