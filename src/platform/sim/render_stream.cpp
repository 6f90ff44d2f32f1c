/*
 * Holds a client's written frames in a byte ring, in the client's own format, and mixes them into
 * the endpoint one period at a time. Frames enter through a GetBuffer and ReleaseBuffer pair and
 * leave through Take, which MixInto calls directly when the rates match and otherwise reaches
 * through the resampler's Supply callback. Both sides share read_ and queued_, and the class takes
 * no lock itself; SimRenderClient calls it under the engine lock.
 */
#include "platform/sim/render_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/sample_conversion.h"

namespace sonavel::platform::sim {

RenderStream::RenderStream(const StreamFormat& format, uint32_t bufferFrames, bool eventDriven,
                           uint32_t mixRate, uint16_t mixChannels, size_t maxPeriodFrames)
    : Stream(StreamKind::kRender, format, bufferFrames, eventDriven),
      mixChannels_(mixChannels),
      frameBytes_(format.blockAlign),
      ring_(static_cast<size_t>(bufferFrames) * format.blockAlign),
      silent_(bufferFrames),
      scratch_(static_cast<size_t>(bufferFrames) * format.blockAlign) {
  if (format.sampleRate != mixRate) {
    resampler_ = std::make_unique<PullResampler>(format.channels, format.sampleRate, mixRate,
                                                 &RenderStream::Supply, this);
    resampled_.resize(maxPeriodFrames * format.channels);
  } else {
    floats_.resize(maxPeriodFrames * format.channels);
  }
}

HRESULT RenderStream::GetBuffer(uint32_t frames, BYTE** data) {
  if (pending_) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  // queued_ stays within bufferFrames(), so the subtraction cannot wrap.
  if (frames > bufferFrames() - queued_) {
    return AUDCLNT_E_BUFFER_TOO_LARGE;
  }
  const size_t write = (read_ + queued_) % bufferFrames();
  pending_ = true;
  pendingFrames_ = frames;
  // In a buffer of 480 frames with write at 400, a request for 100 would pass the end, so the
  // client gets scratch_ and ReleaseBuffer copies it back as 80 and 20.
  pendingInScratch_ = write + frames > bufferFrames();
  *data =
      frames == 0 ? nullptr : (pendingInScratch_ ? scratch_.data() : &ring_[write * frameBytes_]);
  return S_OK;
}

HRESULT RenderStream::ReleaseBuffer(uint32_t frames, DWORD flags) {
  if (!pending_) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  if (frames > pendingFrames_) {
    // pending_ stays set on this failure, so the client can release again with a valid count.
    return AUDCLNT_E_INVALID_SIZE;
  }
  if ((flags & ~AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
    return E_INVALIDARG;
  }
  const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
  // Frames taken since GetBuffer advance read_ by as much as they shrink queued_, so this is the
  // same position again.
  size_t write = (read_ + queued_) % bufferFrames();
  // Null means the client wrote straight into the ring and nothing needs copying.
  const uint8_t* source = pendingInScratch_ ? scratch_.data() : nullptr;
  size_t remaining = frames;
  while (remaining > 0) {
    const size_t run = std::min(remaining, bufferFrames() - write);
    uint8_t* target = &ring_[write * frameBytes_];
    if (silent) {
      std::memset(target, 0, run * frameBytes_);
    } else if (source != nullptr) {
      std::memcpy(target, source, run * frameBytes_);
      source += run * frameBytes_;
    }
    std::fill_n(&silent_[write], run, static_cast<uint8_t>(silent));
    remaining -= run;
    write = (write + run) % bufferFrames();
  }
  queued_ += frames;
  pending_ = false;
  return S_OK;
}

HRESULT RenderStream::Reset() {
  // A reset now would move the write position away from the buffer the client is still filling.
  if (pending_) {
    return AUDCLNT_E_BUFFER_OPERATION_PENDING;
  }
  read_ = 0;
  queued_ = 0;
  position = 0;
  if (resampler_) {
    resampler_->Reset();
  }
  return S_OK;
}

size_t RenderStream::Take(float* out, size_t maxFrames) {
  const size_t taken = std::min(maxFrames, queued_);
  size_t done = 0;
  while (done < taken) {
    const size_t run = std::min(taken - done, bufferFrames() - read_);
    ClientToFloat(&ring_[read_ * frameBytes_], format().type, run * format().channels,
                  out + done * format().channels);
    for (size_t i = 0; i < run && !sawAudible_; ++i) {
      // Audible means not released with the silent flag; the sample values are not examined.
      sawAudible_ = silent_[read_ + i] == 0;
    }
    done += run;
    read_ = (read_ + run) % bufferFrames();
  }
  queued_ -= taken;
  position += taken;
  return taken;
}

size_t RenderStream::Supply(void* self, float* frames, size_t maxFrames) {
  auto* stream = static_cast<RenderStream*>(self);
  const size_t taken = stream->Take(frames, maxFrames);
  // Summed because one Read may call back several times.
  stream->taken_ += taken;
  return taken;
}

RenderStream::MixResult RenderStream::MixInto(float* mix, size_t frames) {
  MixResult result;
  sawAudible_ = false;
  if (resampler_) {
    taken_ = 0;
    resampler_->Read(resampled_.data(), frames);
    AddMappedChannels(resampled_.data(), format().channels, frames, mix, mixChannels_);
    result.consumed = taken_;
    // The resampler fills gaps with silence itself, so a partial shortage does not show here; a
    // period that took no client frames counts as underrun in full.
    result.underrun = taken_ == 0 ? frames : 0;
  } else {
    result.consumed = Take(floats_.data(), frames);
    AddMappedChannels(floats_.data(), format().channels, result.consumed, mix, mixChannels_);
    // If 480 frames are due and 300 were queued, the underrun is 180.
    result.underrun = frames - result.consumed;
  }
  result.supplied = result.consumed > 0;
  result.silentOnly = !sawAudible_;
  return result;
}

}  // namespace sonavel::platform::sim
