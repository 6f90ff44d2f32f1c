/*
 * Lends a render client a staging buffer and passes what it fills to libpulse, which queues it for
 * the sink. Create connects the stream with its write callback set; once the stream is ready,
 * OnReady sizes the staging buffer from the length the server granted. The client then takes a
 * block with GetBuffer and hands it back with ReleaseBuffer, which does the write. heldFrames_
 * ties the two calls together: while it is not zero, another GetBuffer is refused. Those calls,
 * Padding and Position take the connection's lock themselves; PaddingLocked, PlayedFramesLocked
 * and OnReset need it held already.
 */
#include "platform/pulse/pulse_playback_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sonavel::platform::pulse {
namespace {

// Corked until Start, so nothing plays early. The two timing flags let pa_stream_get_time answer
// from interpolated data without a round trip for each call.
constexpr pa_stream_flags_t kPlaybackFlags = static_cast<pa_stream_flags_t>(
    PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);

}  // namespace

PlaybackStream::PlaybackStream(std::shared_ptr<Connection> connection, StreamRequest request)
    : PulseStream(std::move(connection), std::move(request)) {}

PlaybackStream::~PlaybackStream() {
  // Closed while the object is still a PlaybackStream, because OnWritable casts its argument to
  // this type. The base destructor closes again and then finds stream_ null.
  Close();
}

HRESULT PlaybackStream::Create(std::shared_ptr<Connection> connection, StreamRequest request,
                               std::shared_ptr<PlaybackStream>* stream) {
  std::shared_ptr<PlaybackStream> created(
      new PlaybackStream(std::move(connection), std::move(request)));
  // The server keeps the client's buffer and asks for a period at a time. No pre-buffering: as
  // on the platform, a started stream plays, and an underrun is heard as a gap.
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(-1);
  // Lengths are in bytes: 1920 frames of 8 bytes ask for 15360, and a 480-frame period makes
  // minreq 3840.
  attributes.tlength = created->request_.bufferFrames * created->frameBytes_;
  attributes.prebuf = 0;
  attributes.minreq = created->request_.periodFrames * created->frameBytes_;
  attributes.fragsize = static_cast<uint32_t>(-1);
  PlaybackStream* self = created.get();
  const std::string sink = created->request_.endpoint.name;
  // The lambda borrows attributes and sink from this frame, so it must not be kept beyond Create.
  // The callback holds a bare pointer, which Close takes back.
  const HRESULT result = created->Open("Sonavel playback", [&](pa_stream* paStream) {
    Pulse().pa_stream_set_write_callback(paStream, &PlaybackStream::OnWritable, self);
    return Pulse().pa_stream_connect_playback(paStream, sink.c_str(), &attributes, kPlaybackFlags,
                                              nullptr, nullptr);
  });
  if (FAILED(result)) {
    return result;
  }
  *stream = std::move(created);
  return S_OK;
}

void PlaybackStream::OnReady() {
  // The buffer is what the server granted.
  const pa_buffer_attr* granted = Pulse().pa_stream_get_buffer_attr(stream_);
  // A grant shorter than one frame would make the buffer empty; the requested size stays in that
  // case. A partial frame at the end is rounded away.
  if (granted != nullptr && granted->tlength >= frameBytes_) {
    bufferFrames_ = granted->tlength / frameBytes_;
  }
  buffer_.assign(static_cast<size_t>(bufferFrames_) * frameBytes_, 0);
}

void PlaybackStream::OnWritable(pa_stream*, size_t, void* self) {
  auto* stream = static_cast<PlaybackStream*>(self);
  // The byte count passed in is not used, as PaddingLocked asks libpulse for the current room.
  stream->NoteServerActivity();
  if (stream->request_.eventDriven) {
    stream->SignalEvent();
  }
  stream->connection_->Wake();  // a Reset waits for the request that follows its flush
}

HRESULT PlaybackStream::PaddingLocked(UINT32* frames) {
  if (invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  const size_t writable = Pulse().pa_stream_writable_size(stream_);
  if (writable == static_cast<size_t>(-1)) {
    Invalidate();
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  // After an underrun the server may ask for more than the buffer: nothing is queued then.
  const auto room = static_cast<UINT32>(std::min<size_t>(writable / frameBytes_, bufferFrames_));
  *frames = bufferFrames_ - room;
  return S_OK;
}

HRESULT PlaybackStream::Padding(UINT32* frames) {
  Connection::Lock lock(*connection_);
  return PaddingLocked(frames);
}

HRESULT PlaybackStream::GetBuffer(UINT32 frames, BYTE** data) {
  if (data == nullptr) {
    return E_POINTER;
  }
  *data = nullptr;
  Connection::Lock lock(*connection_);
  if (invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (heldFrames_ != 0) {
    return AUDCLNT_E_OUT_OF_ORDER;
  }
  // Succeeds with a null pointer and holds nothing, which is why ReleaseBuffer accepts 0 frames
  // when no block is out.
  if (frames == 0) {
    return S_OK;
  }
  UINT32 padding = 0;
  const HRESULT result = PaddingLocked(&padding);
  if (FAILED(result)) {
    return result;
  }
  if (frames > bufferFrames_ - padding) {
    return AUDCLNT_E_BUFFER_TOO_LARGE;
  }
  heldFrames_ = frames;
  *data = buffer_.data();
  return S_OK;
}

HRESULT PlaybackStream::ReleaseBuffer(UINT32 frames, DWORD flags) {
  if ((flags & ~static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT)) != 0) {
    return E_INVALIDARG;
  }
  Connection::Lock lock(*connection_);
  if (invalidated()) {
    heldFrames_ = 0;
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  if (heldFrames_ == 0) {
    return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
  }
  // The block stays held, so the client can release it again with a valid count.
  if (frames > heldFrames_) {
    return AUDCLNT_E_INVALID_SIZE;
  }
  // A smaller count than was taken writes only the front of the block, and 0 gives it up
  // unwritten.
  heldFrames_ = 0;
  if (frames == 0) {
    return S_OK;
  }
  const size_t bytes = static_cast<size_t>(frames) * frameBytes_;
  // The buffer is reused for each block and may still hold earlier audio, so silence has to be
  // written out.
  if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
    std::memset(buffer_.data(), 0, bytes);
  }
  // libpulse copies the data; the buffer is free again at once.
  if (Pulse().pa_stream_write(stream_, buffer_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    Invalidate();
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  return S_OK;
}

uint64_t PlaybackStream::PlayedFramesLocked() {
  pa_usec_t played = 0;
  if (Pulse().pa_stream_get_time(stream_, &played) < 0) {
    return 0;  // no timing information yet: nothing played
  }
  // Multiplied before dividing to keep the fraction of a second: 1500000 us at 48000 Hz is 72000
  // frames.
  return static_cast<uint64_t>(played) * request_.sampleSpec.rate / 1000000u;
}

HRESULT PlaybackStream::Position(UINT64* position, UINT64* qpcPosition) {
  Connection::Lock lock(*connection_);
  if (invalidated()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  const uint64_t played = PlayedFramesLocked();
  *position = played > positionOrigin_ ? played - positionOrigin_ : 0;
  if (qpcPosition != nullptr) {
    *qpcPosition = static_cast<UINT64>(NowIn100ns());
  }
  return S_OK;
}

void PlaybackStream::OnReset(const Connection::Lock& lock) {
  heldFrames_ = 0;
  // Waited for, with the server's request for a whole buffer that follows, so that the
  // padding read next is that of the emptied buffer.
  const Deadline deadline = CallDeadline();
  if (connection_->Await(lock, Pulse().pa_stream_flush(stream_, nullptr, nullptr), deadline)) {
    const size_t whole = static_cast<size_t>(bufferFrames_) * frameBytes_;
    // OnWritable wakes this wait. It also ends when the stream is lost, since no request would
    // follow, and it shares the flush's deadline so that the two waits do not add up.
    connection_->WaitUntil(
        lock,
        [&] {
          const size_t writable = Pulse().pa_stream_writable_size(stream_);
          return invalidated() || writable == static_cast<size_t>(-1) || writable >= whole;
        },
        deadline);
  }
  // Read after the flush, so that Position counts from 0 again.
  positionOrigin_ = PlayedFramesLocked();
}

}  // namespace sonavel::platform::pulse
