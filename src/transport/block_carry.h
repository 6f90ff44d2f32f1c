// Cuts the frames a transport produces into 10 ms blocks and keeps the rest for the next block.
//
// Block k of a stream at rate R holds floor((k + 1) R / 100) - floor(k R / 100) frames: R / 100
// where that is whole, sizes that alternate around it otherwise (220, 221, ... at 22050 Hz), so
// the blocks keep 10 ms on average and never drift from the stream's own clock.
#ifndef SONAVEL_TRANSPORT_BLOCK_CARRY_H_
#define SONAVEL_TRANSPORT_BLOCK_CARRY_H_

#include <cstdint>
#include <memory>

namespace sonavel {

class BlockCarry {
 public:
  // Starts a new stream of 16-bit frames: the block schedule begins again and nothing is held.
  void Start(uint32_t rate, uint32_t channels);
  bool Started() const { return rate_ != 0; }
  uint32_t Rate() const { return rate_; }
  uint32_t Channels() const { return channels_; }

  // Frames of the next block.
  uint32_t NextBlockFrames() const;
  // The largest block of this rate.
  uint32_t MaxBlockFrames() const { return (rate_ + 99) / 100; }
  // Frames held for the next blocks.
  uint64_t HeldFrames() const { return held_; }

  // Makes room for frames more than are held; false when that cannot be allocated. Allocates
  // only when more room is needed than ever before.
  bool Reserve(uint64_t frames);
  // Where the next frames go (room from Reserve), and how they are taken in.
  int16_t* Tail() { return buffer_.get() + held_ * channels_; }
  void Commit(uint64_t frames) { held_ += frames; }
  // Appends frames of silence; false when there is no room for them.
  bool AppendSilence(uint64_t frames);

  // A block handed over straight from elsewhere (the carry holds nothing and the block has the
  // next block's size): only the schedule moves on.
  void SkipBlock() { ++blockIndex_; }

  // Where the next block starts, in frames since the stream's start.
  uint64_t NextBlockStart() const { return blockIndex_ * rate_ / 100; }
  // Where the next block ends, in frames since the stream's start.
  uint64_t NextBlockEnd() const { return (blockIndex_ + 1) * rate_ / 100; }

  // Hands every complete block that ends at or before frame due (counted from the stream's
  // start) to deliver(const int16_t* samples, uint32_t frames) in order and keeps the rest. The
  // limit keeps a converted stream at one block per 10 ms of input although the converter's
  // output comes in bursts.
  template <typename Deliver>
  void DeliverBlocks(uint64_t due, Deliver&& deliver) {
    if (rate_ == 0) {
      return;
    }
    uint64_t at = 0;
    for (uint32_t next = NextBlockFrames(); held_ - at >= next && NextBlockEnd() <= due;
         next = NextBlockFrames()) {
      // Below 100 Hz some 10 ms blocks hold no frame at all: they are skipped, not delivered.
      if (next != 0) {
        deliver(buffer_.get() + at * channels_, next);
        at += next;
      }
      ++blockIndex_;
    }
    Drop(at);
  }

 private:
  void Drop(uint64_t frames);

  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint64_t blockIndex_ = 0;
  std::unique_ptr<int16_t[]> buffer_;
  uint64_t capacityFrames_ = 0;
  uint64_t held_ = 0;
};

}  // namespace sonavel

#endif  // SONAVEL_TRANSPORT_BLOCK_CARRY_H_
