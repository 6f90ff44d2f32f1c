#include "platform/pulse/pulse_capture_stream.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace sonavel::platform::pulse {
namespace {

constexpr pa_stream_flags_t kRecordFlags = static_cast<pa_stream_flags_t>(
    PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
constexpr const char* kLoopbackName = "Sonavel loopback capture";
// Reads closer together than this are one burst of packets (1 ms).
constexpr int64_t kBurstNs =
    std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();

}  // namespace

CaptureStream::CaptureStream(std::shared_ptr<Connection> connection, StreamRequest request)
    : PulseStream(std::move(connection), std::move(request)),
      queue_(frameBytes_, request_.bufferFrames, request_.periodFrames, request_.sampleSpec.rate),
      arrival_(request_.sampleSpec.rate, std::max(request_.fragmentFrames, request_.periodFrames)) {
  bufferFrames_ = queue_.capacityFrames();
}

CaptureStream::~CaptureStream() {
  Close();
}

HRESULT CaptureStream::Create(std::shared_ptr<Connection> connection, StreamRequest request,
                              std::shared_ptr<CaptureStream>* stream) {
  std::shared_ptr<CaptureStream> created(
      new CaptureStream(std::move(connection), std::move(request)));
  const bool loopback = created->request_.role == StreamRole::kLoopback;
  const std::string device =
      loopback ? created->request_.endpoint.monitorSourceName : created->request_.endpoint.name;
  const pa_buffer_attr attributes = created->Attributes();
  CaptureStream* self = created.get();
  const HRESULT result =
      created->Open(loopback ? kLoopbackName : "Sonavel capture", [&](pa_stream* paStream) {
        Pulse().pa_stream_set_read_callback(paStream, &CaptureStream::OnReadable, self);
        if (loopback && self->request_.monitoredInput != PA_INVALID_INDEX &&
            Pulse().pa_stream_set_monitor_stream(paStream, self->request_.monitoredInput) < 0) {
          return -1;
        }
        return Pulse().pa_stream_connect_record(paStream, device.c_str(), &attributes,
                                                kRecordFlags);
      });
  if (FAILED(result)) {
    return result;
  }
  *stream = std::move(created);
  return S_OK;
}

void CaptureStream::OnReadable(pa_stream*, size_t, void* self) {
  static_cast<CaptureStream*>(self)->ReadAll();
}

void CaptureStream::ReadAll() {
  NoteServerActivity();
  // Everything queued is read now, so the newest frame was captured the device's latency ago.
  // (The stream's interpolated latency is no help here: right after a start it still counts
  // the time the stream was corked.)
  const int64_t now = NowIn100ns();
  int64_t endTime = now;
  const pa_timing_info* timing = Pulse().pa_stream_get_timing_info(stream_);
  if (timing != nullptr) {
    // A polled stream's replies wait in the socket until the client polls, which libpulse
    // counts as transport time: only the device's latency is taken off then.
    const pa_usec_t transport = polled() ? 0 : timing->transport_usec;
    endTime -= static_cast<int64_t>(timing->source_usec + transport) * 10;
  }
  const int64_t newestCandidate = endTime;
  uint64_t position = queue_.FramesReceived();
  bool packetWaiting = false;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (Pulse().pa_stream_peek(stream_, &data, &bytes) < 0) {
      Invalidate();
      return;
    }
    if (bytes == 0) {
      break;  // nothing more (a null pointer with no bytes)
    }
    // data null with bytes: a hole in the server's buffer, read as silence.
    const auto frames = static_cast<uint32_t>(bytes / frameBytes_);
    if (frames > 0) {
      position += frames;
      if (polled()) {
        endTime = arrival_.EndTime(now, newestCandidate, position);
      }
      packetWaiting |= queue_.Write(data, frames, endTime);
    }
    Pulse().pa_stream_drop(stream_);
  }
  if (packetWaiting && request_.eventDriven) {
    SignalEvent();
  }
}

bool CaptureStream::Reconnect(uint32_t input) {
  DropStream();  // touches the polled loop: the new stream's requests leave at the next poll
  arrival_.Reset();
  pa_proplist* properties = Pulse().pa_proplist_new();
  Pulse().pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, kLoopbackName);
  stream_ = Pulse().pa_stream_new_with_proplist(streamContext_, kLoopbackName, &request_.sampleSpec,
                                                &channelMap_, properties);
  Pulse().pa_proplist_free(properties);
  if (stream_ == nullptr) {
    return false;
  }
  WatchStream(stream_);
  Pulse().pa_stream_set_read_callback(stream_, &CaptureStream::OnReadable, this);
  const pa_buffer_attr attributes = Attributes();
  // A started capture hears the new stream at once.
  const auto flags = static_cast<pa_stream_flags_t>(
      started() ? kRecordFlags & ~PA_STREAM_START_CORKED : kRecordFlags);
  return Pulse().pa_stream_set_monitor_stream(stream_, input) == 0 &&
         Pulse().pa_stream_connect_record(stream_, request_.endpoint.monitorSourceName.c_str(),
                                          &attributes, flags) == 0;
}

pa_buffer_attr CaptureStream::Attributes() const {
  // Fragments of one period keep the latency near a period (longer ones when the client asked
  // for a longer buffer); the server adapts the device.
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(-1);
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  attributes.fragsize = std::max(request_.fragmentFrames, request_.periodFrames) * frameBytes_;
  return attributes;
}

void CaptureStream::OnReset(const Connection::Lock&) {
  queue_.Clear();
  arrival_.Reset();
  if (stream_ == nullptr) {
    return;  // waiting for the application's next stream
  }
  pa_operation* operation = Pulse().pa_stream_flush(stream_, nullptr, nullptr);
  if (operation != nullptr) {
    Pulse().pa_operation_unref(operation);
  }
}

HRESULT CaptureStream::NextPacketSize(UINT32* frames) {
  if (frames == nullptr) {
    return E_POINTER;
  }
  if (invalidated()) {
    *frames = 0;
    return InvalidatedResult();
  }
  *frames = queue_.NextPacketFrames();
  // The server is asked at most once a millisecond: the packets of a burst, and the look for
  // another one right after them, need not ask again. A client slower than the server (a slow
  // host callback) still asks at every packet, so that an overflow happens in the queue, where
  // it shows as a discontinuity, not unseen in the server.
  const Clock::time_point now = Clock::now();
  const int64_t nowNs = now.time_since_epoch().count();
  if (nowNs - lastTaken_.load(std::memory_order_relaxed) < kBurstNs) {
    return S_OK;
  }
  lastTaken_.store(nowNs, std::memory_order_relaxed);
  TakeWhatArrived(now);
  if (invalidated()) {
    *frames = 0;
    return InvalidatedResult();
  }
  *frames = queue_.NextPacketFrames();
  return S_OK;
}

HRESULT CaptureStream::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                 UINT64* qpcPosition) {
  if (data == nullptr || frames == nullptr || flags == nullptr) {
    return E_POINTER;
  }
  if (invalidated()) {
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    return InvalidatedResult();
  }
  if (queue_.NextPacketFrames() == 0) {
    TakeWhatArrived();  // a client that asks for packets without asking their size first
  }
  return queue_.GetPacket(data, frames, flags, devicePosition, qpcPosition);
}

HRESULT CaptureStream::ReleaseBuffer(UINT32 frames) {
  if (invalidated()) {
    return InvalidatedResult();
  }
  return queue_.ReleasePacket(frames);
}

HRESULT CaptureStream::Padding(UINT32* frames) {
  TakeWhatArrived();
  if (invalidated()) {
    return InvalidatedResult();
  }
  *frames = queue_.QueuedFrames();
  return S_OK;
}

HRESULT CaptureStream::Position(UINT64* position, UINT64* qpcPosition) {
  if (invalidated()) {
    return InvalidatedResult();
  }
  *position = queue_.FramesReceived();
  if (qpcPosition != nullptr) {
    *qpcPosition = static_cast<UINT64>(NowIn100ns());
  }
  return S_OK;
}

}  // namespace sonavel::platform::pulse
