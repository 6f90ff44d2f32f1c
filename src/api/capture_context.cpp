#include "api/capture_context.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "api/facade_locks.h"
#include "audio_device/audio_device_module.h"
#include "system/critical_section_wrapper.h"
#include "transport/audio_process_transport.h"

namespace {

std::atomic<sonavel::testing::CaptureModuleFactory> moduleFactory{nullptr};

constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 384000;

sonavel::AudioDeviceModule* CreateModule() {
  const sonavel::testing::CaptureModuleFactory factory = moduleFactory.load();
  if (factory != nullptr) {
    return factory();
  }
  return sonavel::CreateAudioDeviceModule(0, sonavel::kWindowsCoreAudio);
}

}  // namespace

namespace sonavel {
namespace testing {

void SetCaptureModuleFactory(CaptureModuleFactory factory) {
  moduleFactory.store(factory);
}

}  // namespace testing
}  // namespace sonavel

CaptureContext::CallScope::CallScope(CaptureContext& context) {
  if (!context.CallingFromCallback()) {
    lock_ = std::unique_lock<std::mutex>(context.callLock);
  }
}

CaptureContext::CaptureContext()
    : initialized(false),
      module(nullptr),
      transport(nullptr),
      madeTransport(nullptr),
      deviceSet(false),
      shares(1),
      references(1),
      forkGeneration(sonavel::api::ForkGeneration()) {}

CaptureContext::~CaptureContext() {
  delete transport;
  transport = nullptr;
}

void CaptureContext::Close() {
  std::lock_guard<std::mutex> lock(callLock);
  closed = true;
  initialized = false;
  try {
    if (module != nullptr) {
      // Stopping joins the capture thread; unregistering waits for a delivery in progress.
      // After both, nothing reaches the transport or the host's callback any more.
      module->StopLoopback();
      module->RegisterAudioCallback(nullptr);
      module->Terminate();
      module->Release();
      module = nullptr;
    }
  } catch (...) {
    // Closing must not throw; the module is left as it is.
  }
}

void CaptureContext::AddShare() {
  shares.fetch_add(1);
  references.fetch_add(1);
}

void CaptureContext::DropShare() {
  if (shares.fetch_sub(1) == 1) {
    Close();
  }
  Release();
}

bool CaptureContext::DropShareUnlessLast() {
  int32_t current = shares.load();
  while (current > 1) {
    if (shares.compare_exchange_weak(current, current - 1)) {
      Release();
      return true;
    }
  }
  return false;
}

void CaptureContext::AbandonFromCallback() {
  initialized = false;
  try {
    LoopbackDataCallback none;
    RegisterDataCallBackFun(std::move(none));
    if (module != nullptr) {
      module->StopLoopback();  // refused on this thread, but the capture ends after this block
    }
  } catch (...) {
    // Nothing more can be done from here.
  }
}

void CaptureContext::Pin() {
  references.fetch_add(1);
}

void CaptureContext::Unpin() {
  Release();
}

void CaptureContext::Release() {
  if (references.fetch_sub(1) == 1) {
    delete this;
  }
}

bool CaptureContext::OwnedByThisProcess() const {
  return forkGeneration == sonavel::api::ForkGeneration();
}

bool CaptureContext::CallingFromCallback() const {
  const sonavel::AudioProcessTransport* const made = madeTransport.load();
  return made != nullptr && made->DeliveringOnThisThread();
}

long CaptureContext::Init() {
  std::lock_guard<std::mutex> lock(callLock);
  if (closed) {
    // Another thread's Init replaced this context before it was opened: nothing to open, and
    // the object is initialised by that Init.
    return kCaptureOk;
  }
  module = CreateModule();
  if (module == nullptr) {
    return kCaptureModuleCreateFailed;
  }
  if (module->AddRef() == -1) {
    // No reference is held, so none may be released later.
    module = nullptr;
    return kCaptureModuleAddRefFailed;
  }
  if (module->Init() == -1) {
    return kCaptureModuleInitFailed;
  }
  transport = new (std::nothrow) sonavel::AudioProcessTransport();
  if (transport == nullptr) {
    return kCaptureModuleCreateFailed;  // out of memory, as the header promises for Init
  }
  madeTransport = transport;
  if (module->RegisterAudioCallback(static_cast<sonavel::AudioTransport*>(transport)) == -1) {
    return kCaptureModuleInitFailed;
  }
  initialized = true;
  return kCaptureOk;
}

long CaptureContext::ModuleReady() const {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  return module == nullptr ? kCaptureNoObject : kCaptureOk;
}

long CaptureContext::TransportReady() const {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  return transport == nullptr ? kCaptureNoObject : kCaptureOk;
}

// The first selection wins for every object sharing this context, even one that then fails.
long CaptureContext::ClaimDevice() {
  if (deviceSet.exchange(true)) {
    return kCaptureDeviceAlreadySet;
  }
  return ModuleReady();
}

long CaptureContext::StartLoopback() {
  CallScope scope(*this);
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  if (!module->LoopbackIsStarted() && transport != nullptr) {
    transport->ResetDeliveredBlocks();
  }
  return module->StartLoopback() == -1 ? kCaptureStartStopFailed : kCaptureOk;
}

long CaptureContext::StopLoopback() {
  CallScope scope(*this);
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  return module->StopLoopback() == -1 ? kCaptureStartStopFailed : kCaptureOk;
}

// The waveform device, the fallback where the system has no Core Audio, has no loopback stream.
bool CaptureContext::HasLoopbackDevices() const {
  sonavel::AudioLayer layer = sonavel::kPlatformDefaultAudio;
  return module->GetAudioLayer(layer) != 0 || layer != sonavel::kWindowsWaveAudio;
}

// Opens the stream of whatever was selected (a device, the default, an application) with the
// capture's latency.
long CaptureContext::InitSelectedLoopback() {
  if (module->SetLoopbackLatency(options.latencyMs) == -1 || module->InitLoopback() == -1) {
    return kCaptureInitLoopbackFailed;
  }
  return kCaptureOk;
}

long CaptureContext::SetLoopbackDevice(int index) {
  CallScope scope(*this);
  // Another object sharing this context may have come first.
  const long claimed = ClaimDevice();
  if (claimed != kCaptureOk) {
    return claimed;
  }
  // Device indexes travel as 16 bits; a wider index must not wrap onto another device.
  if (index < 0 || index > 0xFFFF) {
    return kCaptureSetDeviceFailed;
  }
  // A module without loopback devices would report a capture that can never deliver.
  if (!HasLoopbackDevices()) {
    return kCaptureSetDeviceFailed;
  }
  if (module->SetLoopbackDevice(static_cast<uint16_t>(index)) == -1) {
    return kCaptureSetDeviceFailed;
  }
  return InitSelectedLoopback();
}

long CaptureContext::GetLoopbackApplicationNum(int& count) {
  CallScope scope(*this);
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  count = module->LoopbackApplicationCount();
  return kCaptureOk;
}

long CaptureContext::LoopbackApplicationName(int index, char* const name, uint32_t& processId,
                                             int& deviceIndex, char* const deviceGuid) {
  CallScope scope(*this);
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  sonavel::LoopbackApplicationInfo info;
  if (name == nullptr || index < 0 || index > 0xFFFF ||
      module->LoopbackApplication(static_cast<uint16_t>(index), info) == -1) {
    return kCaptureInvalidArgument;
  }
  memcpy(name, info.name, sizeof(info.name));
  if (deviceGuid != nullptr) {
    memcpy(deviceGuid, info.deviceGuid, sizeof(info.deviceGuid));
  }
  processId = info.processId;
  deviceIndex = info.deviceIndex;
  return kCaptureOk;
}

long CaptureContext::SetLoopbackApplication(int index) {
  CallScope scope(*this);
  const long claimed = ClaimDevice();
  if (claimed != kCaptureOk) {
    return claimed;
  }
  if (index < 0 || index > 0xFFFF ||
      module->SetLoopbackApplication(static_cast<uint16_t>(index),
                                     options.applicationEnd == kApplicationEndPauses) == -1) {
    return kCaptureSetDeviceFailed;
  }
  return InitSelectedLoopback();
}

long CaptureContext::SetLoopbackDefaultDevice() {
  CallScope scope(*this);
  const long claimed = ClaimDevice();
  if (claimed != kCaptureOk) {
    return claimed;
  }
  if (!HasLoopbackDevices() || module->SetLoopbackDefaultDevice() == -1) {
    return kCaptureSetDeviceFailed;
  }
  return InitSelectedLoopback();
}

long CaptureContext::GetLoopbackDeviceNum(int& count) {
  CallScope scope(*this);
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  count = HasLoopbackDevices() ? module->PlayoutDeviceCount() : 0;
  return kCaptureOk;
}

long CaptureContext::LoopbackDeviceName(int index, char* const name, char* const guid) {
  CallScope scope(*this);
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  // Fails without touching anything for a null name or an unknown index; guid may be null.
  // -1 (0xFFFF as 16 bits) names the default communication device; wider indexes would wrap.
  if (index < -1 || index > 0xFFFE || !HasLoopbackDevices()) {
    return kCaptureOk;
  }
  module->PlayoutDeviceName(static_cast<uint16_t>(index), name, guid);
  return kCaptureOk;
}

long CaptureContext::GetDefaultLoopbackDevice(int& index) {
  CallScope scope(*this);
  index = -1;
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  int16_t found = -1;
  if (HasLoopbackDevices() && module->DefaultPlayoutDeviceIndex(found) == 0 && found >= 0) {
    index = found;
  }
  return kCaptureOk;
}

long CaptureContext::SetLoopBackChannels(int channels) {
  CallScope scope(*this);
  const long ready = TransportReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  if (channels < 0 || channels > 2) {
    return kCaptureInvalidArgument;
  }
  transport->SetChannels(channels);
  return kCaptureOk;
}

long CaptureContext::GetLoopBackChannels(int& channels) {
  CallScope scope(*this);
  const long ready = TransportReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  transport->Channels(channels);
  return kCaptureOk;
}

long CaptureContext::SetLoopBackSampleRate(int rate) {
  CallScope scope(*this);
  const long ready = TransportReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  if (rate != 0 && (rate < kMinSampleRate || rate > kMaxSampleRate)) {
    return kCaptureInvalidArgument;
  }
  transport->SetSampleRate(rate);
  return kCaptureOk;
}

long CaptureContext::GetLoopBackSampleRate(int& rate) {
  CallScope scope(*this);
  const long ready = TransportReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  transport->SampleRate(rate);
  return kCaptureOk;
}

long CaptureContext::GetLoopBackSampleDepth(int& bits) {
  CallScope scope(*this);
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  bits = 16;
  return kCaptureOk;
}

long CaptureContext::RegisterDataCallBackFun(LoopbackDataCallback callback) {
  CallScope scope(*this);
  // Works on a context whose Init failed after the transport was made.
  if (transport == nullptr) {
    return kCaptureNoObject;
  }
  LoopbackDataCallback replaced;
  {
    // Deliveries run under the module's callback lock: holding it, no block is in the old
    // callback, and none reaches it after this. The thread running the callback holds it
    // already and takes it again.
    sonavel::CriticalSectionWrapper* const deliveries =
        module != nullptr ? module->AudioCallbackLock() : nullptr;
    if (deliveries != nullptr) {
      deliveries->Enter();
    }
    replaced = transport->SetCallback(std::move(callback));
    if (deliveries != nullptr) {
      deliveries->Leave();
    }
  }
  // The host's function object goes outside the lock (it may run arbitrary destructors).
  replaced = nullptr;
  return kCaptureOk;
}

long CaptureContext::GetLoopbackStatus(LoopbackStatus& status) {
  CallScope scope(*this);
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  sonavel::LoopbackStatistics statistics;
  if (module->GetLoopbackStatistics(statistics) == -1) {
    statistics = sonavel::LoopbackStatistics();
  }
  status.state = static_cast<long>(statistics.state);
  status.lastPlatformResult = statistics.lastResult;
  return kCaptureOk;
}

long CaptureContext::GetLoopbackCounters(LoopbackCounters& counters) {
  CallScope scope(*this);
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (module == nullptr || transport == nullptr) {
    return kCaptureNoObject;
  }
  sonavel::LoopbackStatistics statistics;
  if (module->GetLoopbackStatistics(statistics) == -1) {
    statistics = sonavel::LoopbackStatistics();
  }
  counters.blocksDelivered = transport->DeliveredBlocks();
  counters.framesDroppedByDevice = statistics.framesDroppedByDevice;
  counters.framesDroppedHostTooSlow = statistics.framesDroppedHostTooSlow;
  return kCaptureOk;
}

long CaptureContext::SetCaptureOptions(const CaptureOptions& requested) {
  CallScope scope(*this);
  const long ready = TransportReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  if (deviceSet) {
    return kCaptureDeviceAlreadySet;
  }
  // The first version of the record ends after converter. A host built against a newer header
  // may pass a longer record: accepted only when every field this library does not know keeps
  // its default (zero), so that no option the host asked for is silently ignored.
  constexpr size_t kFirstVersionSize = offsetof(CaptureOptions, converter) + sizeof(int32_t);
  // Far beyond any record this interface will grow to: a size this large is not a record size.
  constexpr size_t kLargestPlausibleSize = 4096;
  const size_t size = requested.size;
  if (size < kFirstVersionSize || size > kLargestPlausibleSize) {
    return kCaptureInvalidArgument;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&requested);
  for (size_t i = sizeof(CaptureOptions); i < size; ++i) {
    if (bytes[i] != 0) {
      return kCaptureInvalidArgument;
    }
  }
  if (requested.converter != kConverterSincFastest && requested.converter != kConverterSoxr) {
    return kCaptureInvalidArgument;
  }
  // A record of the first version ends before latencyMs: that field keeps its default.
  const uint32_t latencyMs =
      size >= offsetof(CaptureOptions, latencyMs) + sizeof(uint32_t) ? requested.latencyMs : 0;
  if (latencyMs > kLongestCaptureLatencyMs) {
    return kCaptureInvalidArgument;
  }
  CaptureOptions accepted;
  accepted.converter = requested.converter;
  // Fields beyond the host's record keep their defaults.
  const auto covers = [size](size_t offset, size_t fieldSize) {
    return offset + fieldSize <= size;
  };
  if (covers(offsetof(CaptureOptions, continuousTimeline), sizeof(int32_t))) {
    accepted.continuousTimeline = requested.continuousTimeline;
  }
  if (covers(offsetof(CaptureOptions, timestamps), sizeof(int32_t))) {
    accepted.timestamps = requested.timestamps;
  }
  const auto isFlag = [](int32_t value) { return value == 0 || value == 1; };
  if (!isFlag(accepted.continuousTimeline) || !isFlag(accepted.timestamps)) {
    return kCaptureInvalidArgument;
  }
  if (covers(offsetof(CaptureOptions, applicationEnd), sizeof(int32_t))) {
    accepted.applicationEnd = requested.applicationEnd;
  }
  if (accepted.applicationEnd != kApplicationEndStops &&
      accepted.applicationEnd != kApplicationEndPauses) {
    return kCaptureInvalidArgument;
  }
  accepted.latencyMs = latencyMs;
  sonavel::LoopbackCaptureOptions device;
  device.continuousTimeline = accepted.continuousTimeline == 1;
  // A device without options delivers as it always did: fine unless the host asked for more.
  if (module == nullptr ||
      (module->SetLoopbackCaptureOptions(device) == -1 && device.continuousTimeline)) {
    return kCaptureInvalidArgument;
  }
  options = accepted;
  transport->SetConverter(options.converter);
  transport->SetTimestamps(options.timestamps == 1);
  return kCaptureOk;
}

long CaptureContext::GetLoopbackClockStatus(LoopbackClockStatus& clock) {
  CallScope scope(*this);
  const long ready = ModuleReady();
  if (ready != kCaptureOk) {
    return ready;
  }
  constexpr size_t kFirstField = offsetof(LoopbackClockStatus, driftPpm) + sizeof(double);
  const size_t size = clock.size;
  if (size < kFirstField || size > 4096) {
    return kCaptureInvalidArgument;
  }
  sonavel::LoopbackStatistics statistics;
  if (module->GetLoopbackStatistics(statistics) == -1) {
    statistics = sonavel::LoopbackStatistics();
  }
  LoopbackClockStatus status;
  status.driftPpm = statistics.clockDriftPpm;
  status.measuredSeconds = statistics.clockMeasuredSeconds;
  status.silenceAddedSeconds = statistics.silenceAddedSeconds;
  status.defaultDeviceSwitches = statistics.defaultDeviceSwitches;
  // Only what the host's record holds; its size stays as it was.
  const size_t copied = std::min(size, sizeof(LoopbackClockStatus)) - sizeof(uint32_t);
  std::memcpy(reinterpret_cast<unsigned char*>(&clock) + sizeof(uint32_t),
              reinterpret_cast<const unsigned char*>(&status) + sizeof(uint32_t), copied);
  return kCaptureOk;
}
