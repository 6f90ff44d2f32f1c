/*
 * Plays or records through a shared-mode endpoint, moving frames between the engine and a linked
 * queue of caller-owned headers. Open probes the format, builds the stream and registers it; from
 * then on a worker thread wakes on the engine's event or a timeout and pumps output or input.
 * Queue adds headers at the tail, and the worker takes them off the head and marks them done. The
 * stream's mutex guards the queue, cursor, run history and counts, and methods ending in Locked
 * expect it to be held. Close joins the worker before it releases what the worker uses.
 */
#include "platform/wave/wave_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

#include "platform/wave/endpoint_access.h"
#include "platform/wave/wave_common.h"
#include "platform/wave/wave_volume.h"

namespace sonavel {
namespace platform {
namespace wave {
namespace {

constexpr uint32_t kSampleRateHz = 48000;
// Enough engine buffer to ride out a late worker on a loaded machine.
constexpr REFERENCE_TIME kRenderBufferDuration = 400000;  // 40 ms
constexpr REFERENCE_TIME kCaptureBufferDuration = 0;      // the engine's default
// The timeout lets the worker pump even when the engine's event does not arrive.
constexpr DWORD kWorkerWakeMs = 10;
// Silence is written only to keep this much in the engine while the queue is dry.
constexpr uint32_t kDryFillFrames = 480;

// Holds the addresses of open streams, so a caller's handle can be checked for membership before
// it is cast and dereferenced.
struct Registry {
  std::mutex mutex;
  std::unordered_set<const void*> streams;
};

// The caller polls the headers' flags and byte counts while this device's worker hands them
// back, as applications poll the platform's headers: what the worker writes there is published
// atomically (data first, then the count, which callers read to see a block).
void Publish(DWORD* field, DWORD value) {
  __atomic_store_n(field, value, __ATOMIC_RELEASE);
}

Registry& TheRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

WAVEFORMATEX PcmFormat(uint32_t rate, uint16_t channels) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = 16;
  format.nBlockAlign = static_cast<uint16_t>(channels * 2);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

bool Supports(IAudioClient* client, uint32_t rate, uint16_t channels) {
  const WAVEFORMATEX format = PcmFormat(rate, channels);
  WAVEFORMATEX* closest = nullptr;
  const HRESULT hr = client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &format, &closest);
  CoTaskMemFree(closest);
  return hr == S_OK;
}

// The endpoint index for a device id and flags; -1 for the default of `role`.
bool ResolveDevice(EDataFlow flow, UINT deviceId, DWORD flags, int* index, ERole* role) {
  *role = (flags & WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE) != 0 ? eCommunications : eConsole;
  if (deviceId == WAVE_MAPPER) {
    *index = -1;
    return true;
  }
  // Without this check the communications flag would be silently ignored for an explicit device
  // id.
  if ((flags & WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE) != 0) {
    return false;  // only with the mapper
  }
  std::vector<EndpointInfo> endpoints;
  ListActiveEndpoints(flow, &endpoints);
  if (deviceId >= endpoints.size()) {
    return false;
  }
  *index = static_cast<int>(deviceId);
  return true;
}

}  // namespace

WaveStream* LookUpStream(const void* handle, EDataFlow flow) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (handle == nullptr || registry.streams.count(handle) == 0) {
    return nullptr;
  }
  auto* stream = static_cast<WaveStream*>(const_cast<void*>(handle));
  return stream->Flow() == flow ? stream : nullptr;
}

void RegisterStream(WaveStream* stream) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.streams.insert(stream);
  ++TheCounters().liveHandles;
}

// Erasing succeeds once per registration, so when a handle is closed twice only the first call
// gets true and the live count drops once.
bool UnregisterStream(WaveStream* stream) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (registry.streams.erase(stream) == 0) {
    return false;
  }
  --TheCounters().liveHandles;
  return true;
}

WaveStream::WaveStream(EDataFlow flow, UINT deviceId) : flow_(flow), deviceId_(deviceId) {}

WaveStream::~WaveStream() {
  Close();
}

// The order of checks decides the error: format, callback type, device id, then what the endpoint
// supports. The stream pointer is written only on full success, so a query or a failure leaves it
// untouched.
MMRESULT WaveStream::Open(EDataFlow flow, UINT deviceId, const WAVEFORMATEX* format, DWORD flags,
                          WaveStream** stream) {
  if (!IsOpenableFormat(format)) {
    return WAVERR_BADFORMAT;
  }
  if ((flags & CALLBACK_TYPEMASK) != CALLBACK_NULL) {
    return MMSYSERR_NOTSUPPORTED;  // the caller polls the headers
  }
  int index = -1;
  ERole role = eConsole;
  if (!ResolveDevice(flow, deviceId, flags, &index, &role)) {
    return MMSYSERR_BADDEVICEID;
  }
  IMMDevice* device = nullptr;
  if (FAILED(OpenEndpoint(flow, index, role, &device)) || device == nullptr) {
    return deviceId == WAVE_MAPPER ? MMSYSERR_NODRIVER : MMSYSERR_BADDEVICEID;
  }
  // The engine converts nothing for a 16-bit shared stream but the channel count is ours to map.
  IAudioClient* probe = nullptr;
  MMRESULT result = MMSYSERR_NODRIVER;
  uint16_t engineChannels = 0;
  if (SUCCEEDED(ActivateAudioClient(device, &probe)) && probe != nullptr) {
    // If the engine refuses the caller's channel count, the other one is tried and ConvertFrames
    // bridges the two. The sample rate is never converted, so both attempts use the caller's.
    const uint16_t other = format->nChannels == 1 ? 2 : 1;
    if (Supports(probe, format->nSamplesPerSec, format->nChannels)) {
      engineChannels = format->nChannels;
    } else if (Supports(probe, format->nSamplesPerSec, other)) {
      engineChannels = other;
    }
    result = engineChannels != 0 ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
  }
  ReleaseAndClear(&probe);
  // A query ends here with the probe's verdict, before any stream or thread exists.
  if (result != MMSYSERR_NOERROR || (flags & WAVE_FORMAT_QUERY) != 0) {
    ReleaseAndClear(&device);
    return result;
  }
  // The mapper is replaced by the index of the current default, because DeviceId and the volume
  // lookup need a real id. It falls back to 0 if no default is found.
  UINT resolvedId = deviceId;
  if (index < 0) {
    int defaultIndex = 0;
    resolvedId =
        DefaultEndpointIndex(flow, role, &defaultIndex) ? static_cast<UINT>(defaultIndex) : 0;
  }
  auto* opened = new (std::nothrow) WaveStream(flow, resolvedId);
  if (opened == nullptr) {
    ReleaseAndClear(&device);
    return MMSYSERR_NOMEM;
  }
  // The stream owns the device reference from here on, so the failure path below only deletes the
  // stream.
  opened->device_ = device;
  LPWSTR id = nullptr;
  if (SUCCEEDED(device->GetId(&id)) && id != nullptr) {
    opened->endpointId_ = id;
  }
  CoTaskMemFree(id);
  result = opened->Initialize(*format, engineChannels);
  if (result != MMSYSERR_NOERROR) {
    // The destructor runs Close, which checks each member and so copes with a stream that
    // Initialize left half built.
    delete opened;
    return result;
  }
  RegisterStream(opened);
  *stream = opened;
  return MMSYSERR_NOERROR;
}

MMRESULT WaveStream::Initialize(const WAVEFORMATEX& format, uint16_t engineChannels) {
  format_ = format;
  engineChannels_ = engineChannels;
  if (FAILED(ActivateAudioClient(device_, &client_)) || client_ == nullptr) {
    return MMSYSERR_NODRIVER;
  }
  const WAVEFORMATEX engineFormat = PcmFormat(format.nSamplesPerSec, engineChannels);
  const bool render = flow_ == eRender;
  HRESULT hr = client_->Initialize(
      AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST,
      render ? kRenderBufferDuration : kCaptureBufferDuration, 0, &engineFormat, nullptr);
  // The event is auto-reset, so each signal wakes the worker once. An event-driven client needs
  // its handle set before Start, which is why starting comes later.
  event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (SUCCEEDED(hr)) {
    hr = event_ != nullptr ? client_->SetEventHandle(event_) : E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr)) {
    hr = client_->GetBufferSize(&bufferFrames_);
  }
  if (SUCCEEDED(hr)) {
    hr = render ? GetRenderClient(client_, &render_) : GetCaptureClient(client_, &capture_);
  }
  if (SUCCEEDED(hr) && render) {
    // An output device plays from the moment it is open; silence until headers come.
    hr = client_->Start();
    started_ = SUCCEEDED(hr);
  }
  if (FAILED(hr)) {
    return hr == AUDCLNT_E_DEVICE_IN_USE ? MMSYSERR_ALLOCATED : MMSYSERR_NODRIVER;
  }
  // The thread starts last because the worker uses the client, the event and the buffer size
  // without checking them.
  thread_ = CreateThread(nullptr, 0, &WaveStream::WorkerEntry, this, 0, nullptr);
  if (thread_ == nullptr) {
    return MMSYSERR_NOMEM;
  }
  SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
  return MMSYSERR_NOERROR;
}

void WaveStream::Close() {
  if (thread_ != nullptr) {
    {
      // The lock is dropped before the wait below: the worker needs it to see stopping_, so
      // holding it while joining would deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    SetEvent(event_);
    // Joining comes before any release, since the worker may be in the middle of a pump using
    // these interfaces. Headers still queued are not handed back here; Reset does that.
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (client_ != nullptr && started_) {
    client_->Stop();
    started_ = false;
  }
  ReleaseAndClear(&render_);
  ReleaseAndClear(&capture_);
  ReleaseAndClear(&client_);
  ReleaseAndClear(&device_);
  if (event_ != nullptr) {
    CloseHandle(event_);
    event_ = nullptr;
  }
}

DWORD WINAPI WaveStream::WorkerEntry(LPVOID self) {
  static_cast<WaveStream*>(self)->Worker();
  return 0;
}

void WaveStream::Worker() {
  for (;;) {
    WaitForSingleObject(event_, kWorkerWakeMs);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      return;
    }
    // Output is pumped even when stopped, while capture is read only between Start and Stop.
    if (flow_ == eRender) {
      PumpOutputLocked();
    } else if (started_) {
      PumpInputLocked();
    }
  }
}

// Records what was written to the engine as alternating runs of data and silence, in a ring of
// kRuns entries. Data 480, data 480, silence 240 becomes two runs, 960 and 240. When the ring is
// full, the oldest run is overwritten.
void WaveStream::WriteRunLocked(bool data, uint32_t frames) {
  if (newestRun_ >= 0 && runs_[newestRun_].data == data) {
    runs_[newestRun_].frames += frames;
    return;
  }
  newestRun_ = (newestRun_ + 1) % kRuns;
  runs_[newestRun_] = {data, frames};
  runCount_ = std::min(runCount_ + 1, kRuns);
}

// Data frames heard so far are those written minus those still in the engine. Padding counts data
// and silence together, so the runs are walked from the newest back. With 5000 data frames
// written, padding 600 and newest runs of 200 silence after 1000 data, the silence takes 200 and
// the data 400, giving 4600 played.
uint64_t WaveStream::PlayedDataFramesLocked() {
  UINT32 padding = 0;
  if (client_ == nullptr || FAILED(client_->GetCurrentPadding(&padding))) {
    padding = 0;
  }
  uint64_t pendingData = 0;
  int run = newestRun_;
  for (int i = 0; i < runCount_ && padding > 0; ++i) {
    const uint32_t frames = std::min<uint32_t>(padding, runs_[run].frames);
    if (runs_[run].data) {
      pendingData += frames;
    }
    padding -= frames;
    // Adding kRuns before the modulo keeps the index from going negative when stepping back from
    // slot 0.
    run = (run + kRuns - 1) % kRuns;
  }
  return dataFrames_ - std::min(pendingData, dataFrames_);
}

// One pass copies queued headers into the free engine space, tops up with silence if the queue has
// run dry, then hands back the headers that have been heard. Copying and completing are separate
// steps because a header is copied well before its last frame plays.
void WaveStream::PumpOutputLocked() {
  UINT32 padding = 0;
  // A padding above the buffer size would make the unsigned space below wrap to a huge value.
  if (FAILED(client_->GetCurrentPadding(&padding)) || padding > bufferFrames_) {
    return;
  }
  uint32_t space = bufferFrames_ - padding;
  const uint32_t userFrameBytes = format_.nBlockAlign;
  uint32_t gainLeft = 0x10000;
  uint32_t gainRight = 0x10000;
  OutputGains(deviceId_, &gainLeft, &gainRight);
  while (space > 0 && cursor_ != nullptr) {
    const uint32_t headerFrames = cursor_->dwBufferLength / userFrameBytes;
    const uint32_t offsetFrames = cursorOffset_ / userFrameBytes;
    // A header may span several passes. With 4-byte frames, a 1920-byte header holds 480 frames;
    // if 200 fit now, cursorOffset_ becomes 800 and the next pass has 280 left.
    const uint32_t frames = std::min(space, headerFrames - offsetFrames);
    BYTE* data = nullptr;
    if (frames > 0) {
      if (FAILED(render_->GetBuffer(frames, &data)) || data == nullptr) {
        return;
      }
      ConvertFrames(reinterpret_cast<const int16_t*>(cursor_->lpData + cursorOffset_),
                    format_.nChannels, reinterpret_cast<int16_t*>(data), engineChannels_, frames,
                    gainLeft, gainRight);
      render_->ReleaseBuffer(frames, 0);
      WriteRunLocked(true, frames);
      dataFrames_ += frames;
      space -= frames;
      cursorOffset_ += frames * userFrameBytes;
    }
    // An empty header reaches this with frames at 0 and completes at once, so it cannot stall the
    // loop. Trailing bytes short of a whole frame are skipped.
    if (cursorOffset_ / userFrameBytes >= headerFrames) {
      // Completion position of this header, in data frames.
      cursor_->reserved = static_cast<DWORD_PTR>(dataFrames_);
      cursor_ = cursor_->lpNext;
      cursorOffset_ = 0;
    }
  }
  if (cursor_ == nullptr) {
    // The queue is dry: keep the engine playing silence, just enough not to starve it, so that
    // the next header is heard soon after it is written.
    if (padding < kDryFillFrames && space > 0) {
      // With 100 frames buffered at the start of the pass and enough space, this writes 380 frames
      // of silence.
      const uint32_t frames = std::min(space, kDryFillFrames - padding);
      BYTE* data = nullptr;
      if (SUCCEEDED(render_->GetBuffer(frames, &data)) && data != nullptr) {
        std::memset(data, 0, static_cast<size_t>(frames) * engineChannels_ * 2);
        render_->ReleaseBuffer(frames, AUDCLNT_BUFFERFLAGS_SILENT);
        WriteRunLocked(false, frames);
        TheCounters().silentFrames += frames;
        // A dry spell counts as one underrun however many passes it lasts, and silence before the
        // first data does not count.
        if (!dry_ && dataFrames_ > 0) {
          ++TheCounters().underruns;
        }
        dry_ = true;
      }
    }
  } else {
    dry_ = false;
  }
  // Headers whose last frame has been played are done, in order.
  const uint64_t played = PlayedDataFramesLocked();
  // With two 480-frame headers marked 480 and 960, a played count of 700 completes only the first.
  // The cursor check matters because a header not yet fully copied still has reserved at 0 and
  // would otherwise look finished.
  while (head_ != nullptr && head_ != cursor_ && head_->reserved <= played) {
    WAVEHDR* done = head_;
    head_ = done->lpNext;
    if (head_ == nullptr) {
      tail_ = nullptr;
    }
    done->lpNext = nullptr;
    // Published after unlinking, because the caller may reuse the header as soon as it sees the
    // flags change.
    Publish(&done->dwFlags, (done->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE);
  }
}

// Drains every packet the engine has ready, splitting each across as many headers as it needs.
void WaveStream::PumpInputLocked() {
  for (;;) {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    const HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr) || hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0) {
      if (SUCCEEDED(hr) && hr != AUDCLNT_S_BUFFER_EMPTY) {
        capture_->ReleaseBuffer(frames);
      }
      return;
    }
    const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr;
    uint32_t done = 0;
    while (done < frames) {
      if (head_ == nullptr) {
        // The rest of the packet is lost when no header is waiting, yet dataFrames_ below still
        // advances by the whole packet, so the position keeps pace with the device.
        TheCounters().droppedFrames += frames - done;
        break;
      }
      // The fill level lives in the driver's field; dwBytesRecorded is set when the header is
      // handed back, as the platform does.
      const uint32_t userFrameBytes = format_.nBlockAlign;
      const auto filled = static_cast<uint32_t>(head_->reserved);
      // With 4-byte frames, a 1000-byte header filled to 960 has room for 10 frames. If the packet
      // holds more, the loop goes on in the next header.
      const uint32_t room = (head_->dwBufferLength - filled) / userFrameBytes;
      const uint32_t n = std::min(room, frames - done);
      auto* out = reinterpret_cast<int16_t*>(head_->lpData + filled);
      if (silent) {
        std::memset(out, 0, static_cast<size_t>(n) * userFrameBytes);
      } else {
        ConvertFrames(reinterpret_cast<const int16_t*>(data) + done * engineChannels_,
                      engineChannels_, out, format_.nChannels, n);
      }
      head_->reserved = filled + n * userFrameBytes;
      done += n;
      // Less than one frame of room counts as full. This also completes a header too small for
      // even one frame, where n is 0 and the loop would otherwise never advance.
      if ((head_->dwBufferLength - head_->reserved) < userFrameBytes) {
        CompleteInputHeaderLocked();
      }
    }
    dataFrames_ += frames;
    capture_->ReleaseBuffer(frames);
  }
}

MMRESULT WaveStream::Prepare(WAVEHDR* header, UINT size) {
  if (header == nullptr || size < sizeof(WAVEHDR) || header->lpData == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if ((header->dwFlags & WHDR_INQUEUE) != 0) {
    return WAVERR_STILLPLAYING;
  }
  // The counter moves only when the flag changes, here and in Unprepare, so preparing a header
  // twice counts once.
  if ((header->dwFlags & WHDR_PREPARED) == 0) {
    ++TheCounters().preparedHeaders;
  }
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WaveStream::Unprepare(WAVEHDR* header, UINT size) {
  if (header == nullptr || size < sizeof(WAVEHDR)) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if ((header->dwFlags & WHDR_INQUEUE) != 0) {
    return WAVERR_STILLPLAYING;
  }
  if ((header->dwFlags & WHDR_PREPARED) != 0) {
    --TheCounters().preparedHeaders;
  }
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT WaveStream::Queue(WAVEHDR* header, UINT size) {
  if (header == nullptr || size < sizeof(WAVEHDR)) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if ((header->dwFlags & WHDR_PREPARED) == 0) {
    return WAVERR_UNPREPARED;
  }
  if ((header->dwFlags & WHDR_INQUEUE) != 0) {
    // Queued twice would link the header into its own queue.
    return WAVERR_STILLPLAYING;
  }
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  header->lpNext = nullptr;
  // This field has two uses: for output, the data-frame position at which the header is finished;
  // for capture, the bytes filled so far. Both need it to start at 0.
  header->reserved = 0;
  if (flow_ == eCapture) {
    header->dwBytesRecorded = 0;
  }
  if (tail_ != nullptr) {
    tail_->lpNext = header;
  } else {
    head_ = header;
  }
  tail_ = header;
  // A null cursor means every earlier header has been fully copied, even if some are still
  // playing, so copying resumes with this one.
  if (flow_ == eRender && cursor_ == nullptr) {
    cursor_ = header;
    cursorOffset_ = 0;
  }
  return MMSYSERR_NOERROR;
}

// The queue must not be empty. The byte count is stored after the flags because callers watch the
// count to detect a finished block.
void WaveStream::CompleteInputHeaderLocked() {
  WAVEHDR* full = head_;
  head_ = full->lpNext;
  if (head_ == nullptr) {
    tail_ = nullptr;
  }
  full->lpNext = nullptr;
  Publish(&full->dwFlags, (full->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE);
  Publish(&full->dwBytesRecorded, static_cast<DWORD>(full->reserved));
}

// Headers are marked done whether or not they were played; a partly filled capture header reports
// the bytes it holds.
void WaveStream::CompleteAllLocked() {
  while (head_ != nullptr) {
    WAVEHDR* done = head_;
    head_ = done->lpNext;
    done->lpNext = nullptr;
    Publish(&done->dwFlags, (done->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE);
    if (flow_ == eCapture) {
      Publish(&done->dwBytesRecorded, static_cast<DWORD>(done->reserved));
    }
  }
  tail_ = nullptr;
  cursor_ = nullptr;
  cursorOffset_ = 0;
}

MMRESULT WaveStream::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  CompleteAllLocked();
  dataFrames_ = 0;
  // The run history describes the engine's buffer, which the client reset below discards, so both
  // are cleared together along with the position.
  newestRun_ = -1;
  runCount_ = 0;
  dry_ = false;
  if (client_ != nullptr) {
    if (started_) {
      // The client cannot be reset while it is running. Output is started again afterwards, as
      // after opening; capture waits for Start.
      client_->Stop();
    }
    client_->Reset();
    started_ = false;
    if (flow_ == eRender) {
      started_ = SUCCEEDED(client_->Start());
    }
  }
  return MMSYSERR_NOERROR;
}

MMRESULT WaveStream::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) {
    if (FAILED(client_->Start())) {
      return MMSYSERR_ERROR;
    }
    started_ = true;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT WaveStream::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) {
    client_->Stop();
    started_ = false;
  }
  // The header being filled is handed back with what it holds; empty ones stay queued.
  if (head_ != nullptr && head_->reserved > 0) {
    CompleteInputHeaderLocked();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT WaveStream::Position(MMTIME* time, UINT size) {
  if (time == nullptr || size < sizeof(MMTIME)) {
    return MMSYSERR_INVALPARAM;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The mask is applied to frames before any unit conversion, so all units wrap together. With a
  // 16-bit mask, 70000 frames become 4464, which is 93 ms at 48000 Hz.
  const uint64_t frames =
      (flow_ == eRender ? PlayedDataFramesLocked() : dataFrames_) & PositionMask();
  // wType is changed to TIME_BYTES for kinds not handled here, so the caller must read it back
  // before picking a union member.
  switch (time->wType) {
    case TIME_SAMPLES:
      time->u.sample = static_cast<DWORD>(frames);
      break;
    case TIME_MS:
      time->u.ms = static_cast<DWORD>(frames * 1000 / format_.nSamplesPerSec);
      break;
    default:
      // The platform answers other kinds in bytes.
      time->wType = TIME_BYTES;
      time->u.cb = static_cast<DWORD>(frames * format_.nBlockAlign);
      break;
  }
  return MMSYSERR_NOERROR;
}

// Stays true for output that is fully copied but not yet heard, since headers leave the queue only
// when they are handed back.
bool WaveStream::HasQueuedHeaders() {
  std::lock_guard<std::mutex> lock(mutex_);
  return head_ != nullptr;
}

}  // namespace wave
}  // namespace platform
}  // namespace sonavel
