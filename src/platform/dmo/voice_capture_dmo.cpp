/*
 * Captures the microphone and the rendered sound that serves as its echo reference, brings both to
 * 16 kHz on one time line, and hands out echo-cancelled 16-bit audio as a source-mode media
 * object. Each ProcessOutput call drains both devices in Pump, where every packet dates its
 * stream's clock and then fills its resampler's ring. ProduceFrame reads matching frames from the
 * two rings, runs the canceller and queues the result until a caller's buffer takes it. The output
 * type must be set before resources can be allocated; ProcessOutput allocates by itself when
 * needed. Properties, resources and streaming state share one mutex, which the private helpers do
 * not take themselves.
 */
#include "platform/dmo/voice_capture_dmo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/dmo/dmo_faults.h"

namespace sonavel::platform {
namespace dmo {
namespace {

constexpr uint32_t kRate = EchoCanceller::kRate;
constexpr size_t kFrame = EchoCanceller::kFrame;
constexpr double kKeptSeconds = 2.0;        // of each stream, for alignment
constexpr size_t kOutputSamples = kRate;    // one second of output waits for the caller
constexpr double kWaitForReference = 0.06;  // seconds a microphone frame may wait for it
constexpr double kReferenceSilence = 0.2;   // seconds without reference: it has stopped
constexpr size_t kCostFrames = 4096;        // the last 41 s

// Atomic because it is set without any object's mutex. AllocateLocked copies it into
// driftCorrection_, so a change takes effect at the next allocation and not in the middle of a
// stream.
std::atomic<bool> driftCorrectionEnabled{true};

using Clock = std::chrono::steady_clock;

typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// Float samples to 16 bits, four at a time (count a multiple of 4): scaled, clipped, rounded
// half away from zero as std::round does; a NaN (a stream gone wrong) becomes silence.
void ToInt16(const float* in, int16_t* out, size_t count) {
  const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const Float4 low = {-32768.0f, -32768.0f, -32768.0f, -32768.0f};
  const Float4 high = {32767.0f, 32767.0f, 32767.0f, 32767.0f};
  const Float4 half = {0.5f, 0.5f, 0.5f, 0.5f};
  for (size_t i = 0; i < count; i += 4) {
    // Copied rather than dereferenced, so `in` needs no 16-byte alignment.
    Float4 v;
    std::memcpy(&v, in + i, sizeof v);
    v *= 32768.0f;
    v = v == v ? v : zero;  // NOLINT(misc-redundant-expression): false only for NaN
    // Clipping comes before the conversion because a value outside the integer range has no
    // defined result there. Full scale 1.0 becomes 32768 and is clipped to 32767.
    v = v < low ? low : v;
    v = v > high ? high : v;
    // Adding half with the sample's own sign turns the truncation below into rounding: -1.6
    // becomes -2.1 and then -2. The clipped ends stay in range, since 32767.5 truncates to 32767
    // and -32768.5 to -32768.
    v += v >= 0.0f ? half : -half;
    const Int4 rounded = __builtin_convertvector(v, Int4);  // truncates
    for (int k = 0; k < 4; ++k) {
      out[i + static_cast<size_t>(k)] = static_cast<int16_t>(rounded[k]);
    }
  }
}
static_assert(EchoCanceller::kFrame % 4 == 0, "frames convert four samples at a time");

bool IsOurs(REFPROPERTYKEY key) {
  return IsEqualGUID(key.fmtid, kWmaAecmaFormatId);
}

}  // namespace

// The output queue and the measurement rings get their full size here and live as long as the
// object, while devices, clocks and the canceller come and go with AllocateLocked and FreeLocked.
VoiceCaptureDmo::VoiceCaptureDmo()
    : output_(kOutputSamples),
      costs_(kCostFrames, 0.0f),
      cancellerCosts_(kCostFrames, 0.0f),
      ages_(kCostFrames, 0.0f) {
  // The defaults: single-channel echo cancellation in source mode, the default endpoints,
  // residual echo suppression on, noise suppression on.
  auto set = [this](DWORD pid, VarType vt, LONG value) {
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = vt;
    // VARIANT_TRUE is -1, not 1, so a flag has to be translated rather than stored as it is.
    if (vt == VT_BOOL) {
      v.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      v.lVal = value;
    }
    properties_[pid] = v;
  };
  set(MFPKEY_WMAAECMA_SYSTEM_MODE.pid, VT_I4, SINGLE_CHANNEL_AEC);
  set(MFPKEY_WMAAECMA_DMO_SOURCE_MODE.pid, VT_BOOL, 1);
  set(MFPKEY_WMAAECMA_DEVICE_INDEXES.pid, VT_I4, -1);
  set(MFPKEY_WMAAECMA_FEATURE_MODE.pid, VT_BOOL, 0);
  set(MFPKEY_WMAAECMA_FEATR_NS.pid, VT_I4, 1);
  set(MFPKEY_WMAAECMA_FEATR_AES.pid, VT_I4, 1);
  set(MFPKEY_WMAAECMA_MIC_GAIN_BOUNDER.pid, VT_BOOL, 1);
}

// Runs without the mutex: once the last reference is gone, no other caller can be inside the
// object.
VoiceCaptureDmo::~VoiceCaptureDmo() {
  FreeLocked();
}

HRESULT VoiceCaptureDmo::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  *object = nullptr;
  // IUnknown is always answered with the IMediaObject base, because COM identifies an object by
  // comparing its IUnknown pointers, and the property store base would give a different address.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMediaObject)) {
    *object = static_cast<IMediaObject*>(this);
  } else if (IsEqualGUID(iid, IID_IPropertyStore)) {
    const HRESULT injected = InjectedDmoFault("IMediaObject::QueryInterface(IPropertyStore)");
    if (FAILED(injected)) {
      return injected;
    }
    *object = static_cast<IDmoPropertyStore*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// ---- Properties -------------------------------------------------------------------------------

HRESULT VoiceCaptureDmo::GetValue(REFPROPERTYKEY key, PROPVARIANT* value) {
  if (value == nullptr) {
    return E_POINTER;
  }
  // An unknown key is not an error: the caller gets S_OK and an empty value. The plain struct copy
  // is enough because SetValue and the constructor store only VT_BOOL and VT_I4, which own no
  // memory.
  std::lock_guard<std::mutex> lock(mutex_);
  PropVariantInit(value);
  auto found = properties_.find(key.pid);
  if (IsOurs(key) && found != properties_.end()) {
    *value = found->second;
  }
  return S_OK;
}

HRESULT VoiceCaptureDmo::SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) {
  const HRESULT injected = InjectedDmoFault("IPropertyStore::SetValue");
  if (FAILED(injected)) {
    return injected;
  }
  if (!IsOurs(key)) {
    return E_INVALIDARG;
  }
  const DWORD pid = key.pid;
  const bool isBool = pid == MFPKEY_WMAAECMA_DMO_SOURCE_MODE.pid ||
                      pid == MFPKEY_WMAAECMA_FEATURE_MODE.pid ||
                      pid == MFPKEY_WMAAECMA_MIC_GAIN_BOUNDER.pid;
  const bool isInt = pid == MFPKEY_WMAAECMA_SYSTEM_MODE.pid ||
                     pid == MFPKEY_WMAAECMA_DEVICE_INDEXES.pid ||
                     pid == MFPKEY_WMAAECMA_FEATR_NS.pid || pid == MFPKEY_WMAAECMA_FEATR_AES.pid;
  // The type must match exactly, without conversion: a VT_BOOL for an integer property is refused,
  // as is a property in neither list.
  if ((!isBool && !isInt) || value.vt != (isBool ? VT_BOOL : VT_I4)) {
    return E_INVALIDARG;
  }
  // This stand-in does single-channel echo cancellation in source mode only.
  if ((pid == MFPKEY_WMAAECMA_SYSTEM_MODE.pid && value.lVal != SINGLE_CHANNEL_AEC) ||
      (pid == MFPKEY_WMAAECMA_DMO_SOURCE_MODE.pid && value.boolVal == VARIANT_FALSE) ||
      (pid == MFPKEY_WMAAECMA_FEATR_NS.pid && (value.lVal < 0 || value.lVal > 1)) ||
      (pid == MFPKEY_WMAAECMA_FEATR_AES.pid && (value.lVal < 0 || value.lVal > 2))) {
    return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  PROPVARIANT stored;
  PropVariantInit(&stored);
  stored.vt = value.vt;
  // lVal and boolVal overlap in the union, so the second store only rewrites the low 16 bits that
  // the first has just set. Whichever member vt selects therefore reads back as given.
  stored.lVal = value.lVal;
  stored.boolVal = value.boolVal;
  // A new device pair is only noted here; the next ProcessOutput closes the old devices and opens
  // the new ones. Setting the same value again does not interrupt the stream. The suppression
  // properties have no such flag: they are read in AllocateLocked and wait for the next
  // allocation.
  if (pid == MFPKEY_WMAAECMA_DEVICE_INDEXES.pid && allocated_ &&
      properties_[pid].lVal != value.lVal) {
    reopen_ = true;
  }
  properties_[pid] = stored;
  return S_OK;
}

// Reads a property as a number, with booleans reduced to 0 or 1 so that VARIANT_TRUE does not come
// out as -1. The caller holds the mutex.
LONG VoiceCaptureDmo::IntProperty(DWORD pid, LONG fallback) const {
  auto found = properties_.find(pid);
  if (found == properties_.end()) {
    return fallback;
  }
  return found->second.vt == VT_BOOL ? (found->second.boolVal != 0 ? 1 : 0) : found->second.lVal;
}

// ---- Type and resources -------------------------------------------------------------------

HRESULT VoiceCaptureDmo::SetOutputType(DWORD outputStreamIndex, const DMO_MEDIA_TYPE* type,
                                       DWORD flags) {
  const HRESULT injected = InjectedDmoFault("IMediaObject::SetOutputType");
  if (FAILED(injected)) {
    return injected;
  }
  if (outputStreamIndex != 0) {
    return DMO_E_INVALIDSTREAMINDEX;
  }
  if ((flags & ~(DMO_SET_TYPEF_TEST_ONLY | DMO_SET_TYPEF_CLEAR)) != 0) {
    return E_INVALIDARG;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing is handled before the null check because it needs no type. It is refused while
  // resources are allocated, since they were set up on the strength of that type.
  if ((flags & DMO_SET_TYPEF_CLEAR) != 0) {
    if (allocated_) {
      return DMO_E_NOTACCEPTING;
    }
    typeSet_ = false;
    return S_OK;
  }
  if (type == nullptr) {
    return E_POINTER;
  }
  // 16 kHz mono 16-bit PCM only.
  const auto* format = reinterpret_cast<const WAVEFORMATEX*>(type->pbFormat);
  // The order of these tests matters: the format type, pointer and size are checked before any
  // field of the WAVEFORMATEX is read. The last two values follow from the others: 2 bytes per
  // block and 32000 bytes per second.
  if (!IsEqualGUID(type->majortype, MEDIATYPE_Audio) ||
      !IsEqualGUID(type->subtype, MEDIASUBTYPE_PCM) ||
      !IsEqualGUID(type->formattype, FORMAT_WaveFormatEx) || format == nullptr ||
      type->cbFormat < sizeof(WAVEFORMATEX) || format->wFormatTag != WAVE_FORMAT_PCM ||
      format->nChannels != 1 || format->nSamplesPerSec != kRate || format->wBitsPerSample != 16 ||
      format->nBlockAlign != 2 || format->nAvgBytesPerSec != 2 * kRate) {
    return DMO_E_TYPE_NOT_ACCEPTED;
  }
  // A single format is accepted, so a flag is all that needs keeping. A test-only call leaves an
  // earlier setting as it was.
  if ((flags & DMO_SET_TYPEF_TEST_ONLY) == 0) {
    typeSet_ = true;
  }
  return S_OK;
}

HRESULT VoiceCaptureDmo::AllocateStreamingResources() {
  const HRESULT injected = InjectedDmoFault("IMediaObject::AllocateStreamingResources");
  if (FAILED(injected)) {
    return injected;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return AllocateLocked();
}

// Opens the devices and builds the processing chain, all or nothing: any failure goes through
// FreeLocked, which leaves the object ready for another attempt. Calling it while allocated
// changes nothing, so a caller that wants a fresh start must free first.
HRESULT VoiceCaptureDmo::AllocateLocked() {
  if (!typeSet_) {
    return DMO_E_TYPE_NOT_SET;
  }
  if (allocated_) {
    return S_OK;
  }
  const LONG indexes = IntProperty(MFPKEY_WMAAECMA_DEVICE_INDEXES.pid, -1);
  // The property packs two signed 16-bit indexes, capture in the low word and render in the high
  // one, and the casts restore their signs. 0x00020001 means capture device 1 and render device 2;
  // the default -1 yields -1 for both.
  const int captureIndex = static_cast<int16_t>(indexes & 0xFFFF);
  const int renderIndex = static_cast<int16_t>((indexes >> 16) & 0xFFFF);
  HRESULT hr = CreateDmoDeviceEnumerator(&enumerator_);
  if (SUCCEEDED(hr)) {
    hr = microphone_.Open(enumerator_, eCapture, captureIndex);
  }
  if (SUCCEEDED(hr)) {
    hr = reference_.Open(enumerator_, eRender, renderIndex);
  }
  if (SUCCEEDED(hr)) {
    // Everything below depends on the rates of the opened devices, hence its place after both Open
    // calls. Running out of memory is turned into an HRESULT so that no bad_alloc leaves through
    // the COM interface.
    try {
      micSignal_ = std::make_unique<SincResampler>(microphone_.Rate(), kRate, kKeptSeconds);
      refSignal_ = std::make_unique<SincResampler>(reference_.Rate(), kRate, kKeptSeconds);
      micClock_ = std::make_unique<StreamClock>(microphone_.Rate());
      refClock_ = std::make_unique<StreamClock>(reference_.Rate());
      alignment_ = std::make_unique<ReferenceAlignment>(reference_.Rate(),
                                                        static_cast<double>(kFrame) / kRate);
      // Both settings are only tested for non-zero, so the values 1 and 2 that SetValue accepts
      // for FEATR_AES act alike here.
      canceller_ =
          std::make_unique<EchoCanceller>(IntProperty(MFPKEY_WMAAECMA_FEATR_AES.pid, 1) != 0,
                                          IntProperty(MFPKEY_WMAAECMA_FEATR_NS.pid, 1) != 0);
      if (!canceller_->ok()) {
        hr = E_OUTOFMEMORY;
      }
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (FAILED(hr)) {
    FreeLocked();
    return hr;
  }
  // Input samples per output sample: 3.0 for a 48 kHz microphone.
  micStep_ = static_cast<double>(microphone_.Rate()) / kRate;
  driftCorrection_ = driftCorrectionEnabled.load();
  // Negative means not placed yet; ProduceFrame chooses both positions once there is input to
  // choose from.
  uncorrectedPosition_ = -1.0;
  micPosition_ = -1.0;
  referenceSeen_ = false;
  outputHead_ = 0;
  outputCount_ = 0;
  streamCost_ = {};
  waitingSince_ = {};
  streamError_ = S_OK;
  reopen_ = false;
  statistics_ = testing::VoiceCaptureStatistics{};
  allocated_ = true;
  return S_OK;
}

// The resources are released even when a fault is injected; the fault only changes the value
// returned.
HRESULT VoiceCaptureDmo::FreeStreamingResources() {
  const HRESULT injected = InjectedDmoFault("IMediaObject::FreeStreamingResources");
  std::lock_guard<std::mutex> lock(mutex_);
  FreeLocked();
  return injected;
}

// Safe to repeat and to call on a half-built object, as AllocateLocked does after a failure. The
// properties and the output type survive, so streaming can be allocated again without setting them
// anew.
void VoiceCaptureDmo::FreeLocked() {
  microphone_.Close();
  reference_.Close();
  if (enumerator_ != nullptr) {
    enumerator_->Release();
    enumerator_ = nullptr;
  }
  canceller_.reset();
  micSignal_.reset();
  refSignal_.reset();
  micClock_.reset();
  refClock_.reset();
  alignment_.reset();
  allocated_ = false;
}

// ---- Streaming -------------------------------------------------------------------------------

HRESULT VoiceCaptureDmo::ProcessOutput(DWORD /*flags*/, DWORD outputBufferCount,
                                       DMO_OUTPUT_DATA_BUFFER* outputBuffers, DWORD* status) {
  if (outputBuffers == nullptr || status == nullptr) {
    return E_POINTER;
  }
  if (outputBufferCount != 1) {
    return E_INVALIDARG;
  }
  DMO_OUTPUT_DATA_BUFFER& record = outputBuffers[0];
  record.dwStatus = 0;
  *status = 0;
  if (record.pBuffer == nullptr) {
    return E_POINTER;
  }
  const HRESULT injected = InjectedDmoFault("IMediaObject::ProcessOutput");
  if (FAILED(injected)) {
    return injected;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Allocates on first use and after a device change. FreeLocked has to come first, because
  // AllocateLocked returns at once while allocated_ is still set.
  if (!allocated_ || reopen_) {
    FreeLocked();
    const HRESULT hr = AllocateLocked();
    if (FAILED(hr)) {
      return hr;
    }
  }
  // A stream failure is kept and returned by each later call until a new allocation clears it, so
  // a broken device is not read again in between.
  if (FAILED(streamError_)) {
    return streamError_;
  }
  HRESULT hr = Pump();
  if (FAILED(hr)) {
    streamError_ = hr;
    return hr;
  }
  BYTE* data = nullptr;
  DWORD length = 0;
  DWORD maxLength = 0;
  hr = record.pBuffer->GetBufferAndLength(&data, &length);
  if (SUCCEEDED(hr)) {
    hr = record.pBuffer->GetMaxLength(&maxLength);
  }
  if (FAILED(hr)) {
    return hr;
  }
  // Output is appended behind what the buffer already holds. Lengths are in bytes and samples take
  // two, so an odd byte of room stays unused: 640 free bytes take 320 samples.
  const size_t room = maxLength > length ? (maxLength - length) / 2 : 0;
  const size_t count = std::min(room, outputCount_);
  TakeOutput(data + length, count);
  hr = record.pBuffer->SetLength(length + static_cast<DWORD>(2 * count));
  if (FAILED(hr)) {
    return hr;
  }
  // Tells the caller that more output is ready now and that it should call again without waiting
  // for new input.
  if (outputCount_ > 0) {
    record.dwStatus |= DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
  }
  return S_OK;
}

// Moves everything the devices hold into the rings, then makes as many frames as the input allows,
// so a backlog is worked off in one call. The caller holds the mutex.
HRESULT VoiceCaptureDmo::Pump() {
  // The cost of a frame counts the DMO's own work on the streams (conversion, clocks, rings)
  // and not the audio engine's calls, which are timed by their own side.
  std::chrono::nanoseconds ownWork{};
  HRESULT hr = microphone_.ReadAll(
      [this, &ownWork](const float* samples, size_t count, int64_t time, bool discontinuity) {
        const auto started = Clock::now();
        OnMicrophone(samples, count, time, discontinuity);
        ownWork += Clock::now() - started;
      });
  if (SUCCEEDED(hr)) {
    hr = reference_.ReadAll(
        [this, &ownWork](const float* samples, size_t count, int64_t time, bool discontinuity) {
          const auto started = Clock::now();
          OnReference(samples, count, time, discontinuity);
          ownWork += Clock::now() - started;
        });
  }
  streamCost_ += ownWork + microphone_.TakeConversionTime() + reference_.TakeConversionTime();
  if (FAILED(hr)) {
    return hr;
  }
  size_t frames = 0;
  while (ProduceFrame()) {
    ++frames;
  }
  // Without a finished frame the cost stays in streamCost_ and is charged to the frames of a later
  // call.
  if (frames > 0) {
    ShareCost(streamCost_, frames);
    streamCost_ = {};
  }
  return S_OK;
}

// Spreads the stream work evenly over the frames just made. ProduceFrame has already advanced
// costIndex_, so the newest frame sits at costIndex_ - 1: 300 us over 3 frames adds 100 us to each
// of the last three slots. The limit of kCostFrames keeps a slot from being charged twice.
void VoiceCaptureDmo::ShareCost(std::chrono::nanoseconds shared, size_t frames) {
  const float each =
      std::chrono::duration<float, std::micro>(shared).count() / static_cast<float>(frames);
  for (size_t i = 1; i <= std::min(frames, kCostFrames); ++i) {
    costs_[(costIndex_ - i) % kCostFrames] += each;
  }
}

void VoiceCaptureDmo::OnMicrophone(const float* samples, size_t count, int64_t time,
                                   bool discontinuity) {
  if (discontinuity) {
    // Samples were lost: the stream's time line starts again here, and with it the alignment.
    micClock_->Reset();
  }
  // Written() is the absolute index of this packet's first sample only until Push has run, so the
  // clock must be updated first.
  micClock_->Update(micSignal_->Written(), time);
  micSignal_->Push(samples, count);
}

void VoiceCaptureDmo::OnReference(const float* samples, size_t count, int64_t time,
                                  bool discontinuity) {
  if (discontinuity) {
    refClock_->Reset();
  }
  // Update stands first in the condition because it must run for every packet. The stream's very
  // first anchor is not counted as a resync, since referenceSeen_ is still false then.
  if (refClock_->Update(refSignal_->Written(), time) && referenceSeen_) {
    ++statistics_.referenceResyncs;
  }
  refSignal_->Push(samples, count);
  referenceSeen_ = true;
  // The time at which the packet ends: 480 samples at 48 kHz add 100000 units, or 10 ms.
  // ProduceFrame judges by it whether the reference is still live.
  lastReferenceTime_ = time + static_cast<int64_t>(count * 1e7 / refClock_->Rate());
}

// Makes one output frame, or returns false when it must wait for input. micPosition_ moves past a
// frame only once that frame has been processed, so a frame that had to wait is tried again from
// the same place. The caller holds the mutex.
bool VoiceCaptureDmo::ProduceFrame() {
  const auto started = Clock::now();
  if (micPosition_ < 0.0) {
    // Frames end where the microphone's packets end (less the look-ahead), so each leaves as
    // soon as its packet is in rather than waiting for the next one: the first starts whole
    // frames before the newest complete one, as many as the input holds (less than a frame of
    // the microphone's first input goes).
    const double newest = micSignal_->Newest() - micStep_ * (kFrame - 1);
    if (micSignal_->Written() == 0 || newest < micSignal_->Oldest()) {
      return false;
    }
    const double frame = micStep_ * kFrame;
    // Stepping back by whole frames keeps the end aligned with the newest input, and rounding down
    // keeps the start from falling before Oldest(). For example, with 480-sample frames, Oldest()
    // at 23 and newest at 1419, 2.9 frames fit, so the start is 1419 - 960 = 459 and 436 samples,
    // about 9 ms, are skipped.
    micPosition_ = newest - std::floor((newest - micSignal_->Oldest()) / frame) * frame;
    statistics_.skippedAtStartMilliseconds =
        1e3 * (micPosition_ - micSignal_->Oldest()) / microphone_.Rate();
  }
  const double micEnd = micPosition_ + micStep_ * kFrame;
  // Read refuses both input that has not arrived and input already overwritten. Only the second
  // needs action; otherwise the position would stay out of reach for good.
  if (!micSignal_->Read(micPosition_, micStep_, micFloat_.data(), kFrame)) {
    if (micPosition_ < micSignal_->Oldest()) {
      micPosition_ = micSignal_->Oldest();  // fell behind by more than the kept input
    }
    return false;
  }
  // The reference heard in this frame: where its time stamps put it, then counted on in samples
  // (ReferenceAlignment).
  const double startTime = micClock_->TimeOf(micPosition_);
  const double endTime = micClock_->TimeOf(micEnd);
  bool haveReference = false;
  double alignmentTarget = 0.0;
  if (referenceSeen_) {
    double refStart = 0.0;
    double refEnd = 0.0;
    if (driftCorrection_) {
      // A changed line start means that sample indexes and times are related anew, so an alignment
      // counted on from the old line no longer holds.
      if (micClock_->LineStart() != alignedMicLine_ || refClock_->LineStart() != alignedRefLine_) {
        alignment_->Reset();  // a stream's time line restarted
        alignedMicLine_ = micClock_->LineStart();
        alignedRefLine_ = refClock_->LineStart();
      }
      // The envelope times are used rather than the smoothed TimeOf, because they show a step in
      // the time stamps at once, which lets the alignment tell it from slow drift.
      alignmentTarget = refClock_->EnvelopeIndexAt(micClock_->EnvelopeTimeOf(micPosition_));
      refStart = alignment_->Start(alignmentTarget);
      refEnd = refStart + alignment_->Span();
    } else {
      // Without drift correction the clocks are consulted once, for the first position; from there
      // the reference advances at its nominal rate and any drift adds up.
      if (uncorrectedPosition_ < 0.0) {
        uncorrectedPosition_ = refClock_->IndexAt(startTime);
      }
      refStart = uncorrectedPosition_;
      refEnd = refStart + static_cast<double>(reference_.Rate()) / kRate * kFrame;
    }
    const double refStep = (refEnd - refStart) / kFrame;
    // Samples before the line's start were taken before a gap or restart, and the current clock
    // does not date them, so they are not used as reference.
    const bool inLine = refStart >= static_cast<double>(refClock_->LineStart());
    haveReference = inLine && refSignal_->Read(refStart, refStep, refFloat_.data(), kFrame);
    if (!haveReference && inLine && refEnd > refSignal_->Newest()) {
      // Not here yet: wait while the reference is live and the microphone not too far ahead.
      const double micNewest = micClock_->TimeOf(micSignal_->Newest());
      const bool live =
          static_cast<double>(lastReferenceTime_) > startTime - kReferenceSilence * 1e7;
      // Both limits bound the delay. A reference whose last sample lies more than 200 ms before
      // this frame counts as stopped and is not waited for; a live one is waited for only until
      // the microphone holds 60 ms beyond the frame's end. After that the frame goes out without
      // it.
      if (live && micNewest - endTime < kWaitForReference * 1e7) {
        // Set at the first refusal only, so that repeated attempts on the same frame measure the
        // whole wait.
        if (waitingSince_ == Clock::time_point{}) {
          waitingSince_ = started;
        }
        return false;
      }
    }
  }
  ToInt16(micFloat_.data(), micFrame_.data(), kFrame);
  if (haveReference) {
    ToInt16(refFloat_.data(), refFrame_.data(), kFrame);
  }
  const auto cancelling = Clock::now();
  if (haveReference) {
    canceller_->Process(micFrame_.data(), refFrame_.data(), outFrame_.data());
  } else {
    canceller_->PassThrough(micFrame_.data(), outFrame_.data());
  }
  const auto cancelled = Clock::now();
  if (!haveReference) {
    ++statistics_.framesWithoutReference;
  }
  micPosition_ = micEnd;
  // Advances even when the frame had no reference, so that the reference position keeps pace with
  // the microphone's. It comes after the point where a frame can still be put off; a retry would
  // otherwise advance twice for one frame.
  if (referenceSeen_ && driftCorrection_) {
    alignment_->Advance(alignmentTarget);
  }
  if (!driftCorrection_ && uncorrectedPosition_ >= 0.0) {
    uncorrectedPosition_ += static_cast<double>(reference_.Rate()) / kRate * kFrame;
  }
  Queue(outFrame_.data());
  ++statistics_.framesOut;
  const auto finished = Clock::now();
  if (waitingSince_ != Clock::time_point{}) {
    statistics_.longestWaitMilliseconds =
        std::max(statistics_.longestWaitMilliseconds,
                 std::chrono::duration<double, std::milli>(finished - waitingSince_).count());
    waitingSince_ = {};
  }
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  // Age of the frame: from the time its end has on the microphone's line until now, in
  // milliseconds.
  ages_[costIndex_ % kCostFrames] =
      static_cast<float>((static_cast<double>(now.QuadPart) - micClock_->TimeOf(micEnd)) * 1e-4);
  cancellerCosts_[costIndex_ % kCostFrames] =
      std::chrono::duration<float, std::micro>(cancelled - cancelling).count();
  // The index advances with this last store, so that the three measurements of a frame share one
  // slot.
  costs_[costIndex_++ % kCostFrames] =
      std::chrono::duration<float, std::micro>(finished - started).count();
  return true;
}

void VoiceCaptureDmo::Queue(const int16_t* frame) {
  const size_t size = output_.size();
  // Drops only as much as the new frame needs: with 15900 of 16000 samples waiting, a 160-sample
  // frame pushes out the oldest 60. framesDropped counts such occasions, not samples.
  if (outputCount_ + kFrame > size) {
    // The caller has not fetched a second of output: the oldest goes.
    const size_t dropped = outputCount_ + kFrame - size;
    outputHead_ = (outputHead_ + dropped) % size;
    outputCount_ -= dropped;
    ++statistics_.framesDropped;
  }
  const size_t tail = (outputHead_ + outputCount_) % size;
  // A frame that crosses the end of the ring is copied in two parts: from a tail of 15900, 100
  // samples fill the end and 60 go to the start. Otherwise the second copy has length zero.
  const size_t first = std::min(kFrame, size - tail);
  std::memcpy(&output_[tail], frame, first * sizeof(int16_t));
  std::memcpy(&output_[0], frame + first, (kFrame - first) * sizeof(int16_t));
  outputCount_ += kFrame;
}

// Removes count samples, oldest first, in up to two pieces like Queue. The count must not exceed
// outputCount_, which ProcessOutput ensures by taking the smaller of the two.
void VoiceCaptureDmo::TakeOutput(BYTE* destination, size_t count) {
  if (count == 0) {
    return;  // the caller's buffer may be full, or have no storage at all
  }
  const size_t size = output_.size();
  const size_t first = std::min(count, size - outputHead_);
  std::memcpy(destination, &output_[outputHead_], first * sizeof(int16_t));
  std::memcpy(destination + first * sizeof(int16_t), &output_[0],
              (count - first) * sizeof(int16_t));
  outputHead_ = (outputHead_ + count) % size;
  outputCount_ -= count;
}

testing::VoiceCaptureStatistics VoiceCaptureDmo::Statistics() {
  std::lock_guard<std::mutex> lock(mutex_);
  testing::VoiceCaptureStatistics result = statistics_;
  // The alignment's rate is seen from the reference, so it is inverted to give the microphone's:
  // +100 ppm becomes 1e6 / 1.0001 - 1e6, about -100 ppm.
  if (alignment_ && referenceSeen_) {
    // The reference read per microphone frame, against nominal: fewer when the microphone is fast.
    result.microphoneRatePpm = 1e6 / (1.0 + alignment_->RatePpm() * 1e-6) - 1e6;
    result.referenceRealignments = alignment_->Realignments();
    result.timeStampStepsIgnored = alignment_->StepsIgnored();
  }
  // Until the rings have filled once, only their first costIndex_ slots hold measurements; the
  // zeros behind them would pull the medians down.
  const size_t n = std::min<size_t>(costIndex_, kCostFrames);
  if (n > 0) {
    auto median = [n](const std::vector<float>& ring) {
      // Works on a copy because nth_element reorders its input, and the ring's order must last for
      // ShareCost. For an even count, the upper of the two middle values is returned.
      std::vector<float> costs(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(n));
      std::nth_element(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(n / 2),
                       costs.end());
      return costs[n / 2];
    };
    result.frameMicroseconds = median(costs_);
    result.cancellerMicroseconds = median(cancellerCosts_);
    result.frameAgeMilliseconds = median(ages_);
  }
  // These figures need the live canceller and resampler, which exist only while resources are
  // allocated.
  if (canceller_ && micSignal_) {
    result.signalDelayMilliseconds = 1e3 * static_cast<double>(canceller_->DelaySamples()) / kRate;
    result.lookAheadMilliseconds =
        1e3 * static_cast<double>(micSignal_->LookAhead()) / microphone_.Rate();
  }
  return result;
}

}  // namespace dmo

HRESULT CreateVoiceCaptureDmo(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  *object = nullptr;
  if (outer != nullptr) {
    return CLASS_E_NOAGGREGATION;
  }
  const HRESULT injected = dmo::InjectedDmoFault("CoCreateInstance");
  if (FAILED(injected)) {
    return injected;
  }
  auto* dmo = new (std::nothrow) dmo::VoiceCaptureDmo();
  if (dmo == nullptr) {
    return E_OUTOFMEMORY;
  }
  // QueryInterface takes the caller's reference and Release gives up the creator's own. If the
  // interface is refused, that Release is what destroys the object.
  const HRESULT hr = dmo->QueryInterface(iid, object);
  dmo->Release();
  return hr;
}

namespace testing {

void SetDriftCorrection(bool enabled) {
  dmo::driftCorrectionEnabled.store(enabled);
}

bool GetVoiceCaptureStatistics(IMediaObject* dmo, VoiceCaptureStatistics* statistics) {
  // The cast yields null for a null pointer as well as for a media object of another class, so
  // both are answered with false.
  auto* ours = dynamic_cast<dmo::VoiceCaptureDmo*>(dmo);
  if (ours == nullptr || statistics == nullptr) {
    return false;
  }
  *statistics = ours->Statistics();
  return true;
}

}  // namespace testing
}  // namespace sonavel::platform
