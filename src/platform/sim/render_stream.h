// A render client's buffer: the client writes frames in its own format, the engine takes one
// period at a time into the endpoint's mix.
#ifndef SONAVEL_PLATFORM_SIM_RENDER_STREAM_H_
#define SONAVEL_PLATFORM_SIM_RENDER_STREAM_H_

#include <memory>
#include <vector>

#include "platform/sim/resampler.h"
#include "platform/sim/stream.h"

namespace sonavel::platform::sim {

class RenderStream final : public Stream {
 public:
  RenderStream(const StreamFormat& format, uint32_t bufferFrames, bool eventDriven,
               uint32_t mixRate, uint16_t mixChannels, size_t maxPeriodFrames);
  bool ok() const { return !resampler_ || resampler_->ok(); }

  HRESULT GetBuffer(uint32_t frames, BYTE** data);
  HRESULT ReleaseBuffer(uint32_t frames, DWORD flags);
  uint32_t Padding() const override { return static_cast<uint32_t>(queued_); }
  HRESULT Reset() override;

  struct MixResult {
    bool supplied = false;   // some written frames went into the mix
    bool silentOnly = true;  // all of them had been released as silent
    size_t consumed = 0;     // client frames taken
    size_t underrun = 0;     // mix frames the client had not written
  };
  // Adds the next `frames` frames (mix rate and channels) into `mix`.
  MixResult MixInto(float* mix, size_t frames);

 private:
  size_t Take(float* out, size_t maxFrames);  // client frames as floats, client channels
  static size_t Supply(void* self, float* frames, size_t maxFrames);

  uint16_t mixChannels_;
  size_t frameBytes_;
  std::vector<uint8_t> ring_;
  std::vector<uint8_t> silent_;  // per frame: released with AUDCLNT_BUFFERFLAGS_SILENT
  size_t read_ = 0;              // first queued frame
  size_t queued_ = 0;
  // The buffer handed out by GetBuffer: in place, or a scratch copy where the ring wraps.
  bool pending_ = false;
  uint32_t pendingFrames_ = 0;
  bool pendingInScratch_ = false;
  std::vector<uint8_t> scratch_;
  std::vector<float> floats_;     // one period in the client's channels
  std::vector<float> resampled_;  // one period at the mix rate, client channels
  std::unique_ptr<PullResampler> resampler_;
  bool sawAudible_ = false;
  size_t taken_ = 0;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_RENDER_STREAM_H_
