// The engine side of an initialised audio client: its format, buffer and state. The engine
// thread and the client's calls meet here, always under the engine lock.
#ifndef SONAVEL_PLATFORM_SIM_STREAM_H_
#define SONAVEL_PLATFORM_SIM_STREAM_H_

#include <cstdint>
#include <string>

#include "platform/sim/format.h"
#include "platform/sim/sim_engine.h"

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

  // A loopback stream of one application's session (application_loopback.h): the player it
  // hears (0 while it waits for the application to play again), that player's application,
  // and whether it follows the application or ended with its player.
  bool monitorsSession = false;
  PlayerHandle session = kNoPlayer;
  std::string sessionApplication;
  uint32_t sessionProcessId = 0;
  bool followApplication = false;
  bool sessionEnded = false;

 private:
  StreamKind kind_;
  StreamFormat format_;
  uint32_t bufferFrames_;
  bool eventDriven_;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_STREAM_H_
