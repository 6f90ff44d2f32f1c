#include "platform/pulse/pulse_capture_stream.h"

#include <algorithm>
#include <utility>

namespace sonavel::platform::pulse {
namespace {

constexpr pa_stream_flags_t kRecordFlags = static_cast<pa_stream_flags_t>(
    PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
constexpr const char* kLoopbackName = "Sonavel loopback capture";

}  // namespace

CaptureStream::CaptureStream(std::shared_ptr<Connection> connection, StreamRequest request)
    : PulseStream(std::move(connection), std::move(request)),
      queue_(frameBytes_, request_.bufferFrames, request_.periodFrames, request_.sampleSpec.rate) {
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
  int64_t endTime = NowIn100ns();
  const pa_timing_info* timing = Pulse().pa_stream_get_timing_info(stream_);
  if (timing != nullptr) {
    endTime -= static_cast<int64_t>(timing->source_usec + timing->transport_usec) * 10;
  }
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
      packetWaiting |= queue_.Write(data, frames, endTime);
    }
    Pulse().pa_stream_drop(stream_);
  }
  if (packetWaiting && request_.eventDriven) {
    SignalEvent();
  }
}

bool CaptureStream::Reconnect(uint32_t input) {
  DropStream();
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
    return AUDCLNT_E_DEVICE_INVALIDATED;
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
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  return queue_.GetPacket(data, frames, flags, devicePosition, qpcPosition);
}

HRESULT CaptureStream::ReleaseBuffer(UINT32 frames) {
  if (invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  return queue_.ReleasePacket(frames);
}

HRESULT CaptureStream::Padding(UINT32* frames) {
  if (invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  *frames = queue_.QueuedFrames();
  return S_OK;
}

HRESULT CaptureStream::Position(UINT64* position, UINT64* qpcPosition) {
  if (invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  *position = queue_.FramesReceived();
  if (qpcPosition != nullptr) {
    *qpcPosition = static_cast<UINT64>(NowIn100ns());
  }
  return S_OK;
}

}  // namespace sonavel::platform::pulse
