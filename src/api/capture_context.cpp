#include "api/capture_context.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "audio_device/audio_device_module.h"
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

CaptureContext::CaptureContext()
    : initialized(false), module(nullptr), transport(nullptr), deviceSet(false), references(1) {}

CaptureContext::~CaptureContext() {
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
    // A destructor must not throw; the module is left as it is.
  }
  delete transport;
  transport = nullptr;
}

void CaptureContext::AddRef() {
  references.fetch_add(1);
}

void CaptureContext::Release() {
  if (references.fetch_sub(1) == 1) {
    delete this;
  }
}

long CaptureContext::Init() {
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
    return kCaptureNoObject;
  }
  if (module->RegisterAudioCallback(static_cast<sonavel::AudioTransport*>(transport)) == -1) {
    return kCaptureModuleInitFailed;
  }
  initialized = true;
  return kCaptureOk;
}

long CaptureContext::StartLoopback() {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (module == nullptr) {
    return kCaptureNoObject;
  }
  return module->StartLoopback() == -1 ? kCaptureStartStopFailed : kCaptureOk;
}

long CaptureContext::StopLoopback() {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (module == nullptr) {
    return kCaptureNoObject;
  }
  return module->StopLoopback() == -1 ? kCaptureStartStopFailed : kCaptureOk;
}

long CaptureContext::SetLoopbackDevice(int index) {
  deviceSet = true;
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (module == nullptr) {
    return kCaptureNoObject;
  }
  // Device indexes travel as 16 bits; a wider index must not wrap onto another device.
  if (index < 0 || index > 0xFFFF) {
    return kCaptureSetDeviceFailed;
  }
  if (module->SetLoopbackDevice(static_cast<uint16_t>(index)) == -1) {
    return kCaptureSetDeviceFailed;
  }
  if (module->SetLoopbackLatency(options.latencyMs) == -1 || module->InitLoopback() == -1) {
    return kCaptureInitLoopbackFailed;
  }
  return kCaptureOk;
}

long CaptureContext::GetLoopbackDeviceNum(int& count) {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (module == nullptr) {
    return kCaptureNoObject;
  }
  count = module->PlayoutDeviceCount();
  return kCaptureOk;
}

long CaptureContext::LoopbackDeviceName(int index, char* const name, char* const guid) {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (module == nullptr) {
    return kCaptureNoObject;
  }
  // Fails without touching anything for a null name or an unknown index; guid may be null.
  // -1 (0xFFFF as 16 bits) names the default communication device; wider indexes would wrap.
  if (index < -1 || index > 0xFFFE) {
    return kCaptureOk;
  }
  module->PlayoutDeviceName(static_cast<uint16_t>(index), name, guid);
  return kCaptureOk;
}

long CaptureContext::SetLoopBackChannels(int channels) {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (transport == nullptr) {
    return kCaptureNoObject;
  }
  if (channels < 0 || channels > 2) {
    return kCaptureInvalidArgument;
  }
  transport->SetChannels(channels);
  return kCaptureOk;
}

long CaptureContext::GetLoopBackChannels(int& channels) {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (transport == nullptr) {
    return kCaptureNoObject;
  }
  transport->Channels(channels);
  return kCaptureOk;
}

long CaptureContext::SetLoopBackSampleRate(int rate) {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (transport == nullptr) {
    return kCaptureNoObject;
  }
  if (rate != 0 && (rate < kMinSampleRate || rate > kMaxSampleRate)) {
    return kCaptureInvalidArgument;
  }
  transport->SetSampleRate(rate);
  return kCaptureOk;
}

long CaptureContext::GetLoopBackSampleRate(int& rate) {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (transport == nullptr) {
    return kCaptureNoObject;
  }
  transport->SampleRate(rate);
  return kCaptureOk;
}

long CaptureContext::GetLoopBackSampleDepth(int& bits) {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (module == nullptr) {
    return kCaptureNoObject;
  }
  bits = 16;
  return kCaptureOk;
}

long CaptureContext::RegisterDataCallBackFun(LoopbackDataCallback callback) {
  // Works on a context whose Init failed after the transport was made.
  if (transport == nullptr) {
    return kCaptureNoObject;
  }
  transport->SetCallback(std::move(callback));
  return kCaptureOk;
}

long CaptureContext::SetCaptureOptions(const CaptureOptions& requested) {
  if (!initialized) {
    return kCaptureNotInitialized;
  }
  if (transport == nullptr) {
    return kCaptureNoObject;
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
  accepted.latencyMs = latencyMs;
  options = accepted;
  transport->SetConverter(options.converter);
  return kCaptureOk;
}
