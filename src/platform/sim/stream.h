// The engine side of an initialised audio client: its format, buffer and state. The engine
// thread and the client's calls meet here, always under the engine lock.
#ifndef SONAVEL_PLATFORM_SIM_STREAM_H_
#define SONAVEL_PLATFORM_SIM_STREAM_H_

#include <cstdint>

#include "platform/sim/format.h"

namespace sonavel::platform::sim {

enum class StreamKind { kRender, kCapture, kLoopback };

class Stream {
 public:
  Stream(StreamKind kind, const StreamFormat& format, uint32_t bufferFrames, bool eventDriven)
      : kind_(kind), format_(format), bufferFrames_(bufferFrames), eventDriven_(eventDriven) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  StreamKind kind() const { return kind_; }
  const StreamFormat& format() const { return format_; }
  uint32_t bufferFrames() const { return bufferFrames_; }
  bool eventDriven() const { return eventDriven_; }

  // Frames queued in the buffer: written and not yet played, or captured and not yet read.
  virtual uint32_t Padding() const = 0;
  // Empties the buffer and rewinds the position; fails while a buffer is handed out.
  virtual HRESULT Reset() = 0;

  bool started = false;
  HANDLE event = nullptr;
  // Frames played (render) or captured (capture, loopback) since the start or the last Reset.
  uint64_t position = 0;

 private:
  StreamKind kind_;
  StreamFormat format_;
  uint32_t bufferFrames_;
  bool eventDriven_;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_STREAM_H_
