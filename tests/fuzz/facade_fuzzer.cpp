// libFuzzer target: random call sequences on the exported facade, with random arguments, on the
// simulated engine with injected platform failures and a changing set of devices.
//
// An input is a sequence of operations, one byte of opcode followed by its argument bytes (read
// front to back; a missing byte reads as 0), so that seeds can be written by hand
// (tests/fuzz/make_corpus.py). Three host objects live for the whole input; copies, assignments
// and temporaries are made between them. Callbacks run small programs of their own, decoded from
// the input when they are registered: they read the block, return values, spin, and call the
// facade, on an object of the callback's own and on the object they were registered through
// (status, counters, stop, start, format, device, Init, UnInit, replacing themselves).
//
// After every input each object is uninitialised and the engine reset; then nothing the library
// obtained may remain (platform objects, task memory, kernel objects, threads): a leak aborts.
//
// Every call sequence is bounded in time: sleeps are a few milliseconds with a total budget,
// starts are counted, and the engine plays at its normal 10 ms (or a shorter) period.
//
// SONAVEL_FUZZ_AVOID_KNOWN_CRASHES keeps the fuzzer off the paths that crashed before the facade
// serialised its calls and refused Init and UnInit inside the callback (for fuzzing a library
// from before those fixes): any facade call on an object from inside its own callback,
// RegisterDataCallBackFun while a capture may be running, and a second host thread calling the
// same objects.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "sonavel/sonavel.h"

#ifndef SONAVEL_FUZZ_AVOID_KNOWN_CRASHES
#define SONAVEL_FUZZ_AVOID_KNOWN_CRASHES 0
#endif

namespace {

namespace platform = sonavel::platform;
namespace sim = sonavel::platform::sim;

constexpr bool kAvoidKnownCrashes = SONAVEL_FUZZ_AVOID_KNOWN_CRASHES != 0;
constexpr int kObjects = 3;
constexpr int kMaxOperations = 64;
constexpr int kMaxStarts = 6;        // StartLoopback calls per input, the callbacks' included
constexpr int kSleepBudgetMs = 120;  // host-thread sleeps per input
constexpr int kStartWaitMs = 60;     // for the first blocks after a start that succeeded
constexpr int kBlocksAfterStart = 4;
constexpr int kCallbackSpinBudgetUs = 20000;  // spinning inside callbacks per input

// Reads the input front to back; past its end every read gives 0.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return position_ >= size_; }
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  int Pick(int count) { return Byte() % count; }
  int32_t Int32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value |= static_cast<uint32_t>(Byte()) << (8 * i);
    }
    return static_cast<int32_t>(value);
  }
  // One of the interesting values, or (the last choice) four raw bytes.
  template <size_t N>
  int Choose(const int (&values)[N]) {
    const int choice = Pick(N + 1);
    return choice < static_cast<int>(N) ? values[choice] : Int32();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

constexpr int kRates[] = {0,     -1,    999,   1000,   8000,   11025,  16000,   22050,  32000,
                          44100, 48000, 96000, 192000, 384000, 384001, INT_MAX, INT_MIN};
constexpr int kChannelCounts[] = {0, 1, 2, -1, 3, 8, INT_MAX, INT_MIN};
constexpr int kDeviceIndexes[] = {0, 1, 2, 3, -1, -2, 0xFFFF, 0x10000, INT_MAX, INT_MIN};

const char* const kFaultOperations[] = {
    "CoCreateInstance",
    "IMMDeviceEnumerator::EnumAudioEndpoints",
    "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
    "IMMDeviceEnumerator::GetDevice",
    "IMMDeviceCollection::GetCount",
    "IMMDeviceCollection::Item",
    "IMMDevice::Activate",
    "IMMDevice::Activate(IAudioClient)",
    "IMMDevice::GetId",
    "IMMDevice::GetState",
    "IMMDevice::OpenPropertyStore",
    "IPropertyStore::GetValue",
    "IAudioClient::Initialize",
    "IAudioClient::GetBufferSize",
    "IAudioClient::GetStreamLatency",
    "IAudioClient::GetCurrentPadding",
    "IAudioClient::IsFormatSupported",
    "IAudioClient::GetMixFormat",
    "IAudioClient::GetDevicePeriod",
    "IAudioClient::Start",
    "IAudioClient::Stop",
    "IAudioClient::Reset",
    "IAudioClient::SetEventHandle",
    "IAudioClient::GetService",
    "IAudioClient::GetService(IAudioCaptureClient)",
    "IAudioClient::GetService(IAudioClock)",
    "IAudioCaptureClient::GetBuffer",
    "IAudioCaptureClient::ReleaseBuffer",
    "IAudioCaptureClient::GetNextPacketSize",
    "IAudioClock::GetFrequency",
    "IAudioClock::GetPosition",
    "IAudioEndpointVolume::GetVolumeRange",
    "IAudioEndpointVolume::GetVolumeStepInfo",
    "IAudioSessionManager::GetSimpleAudioVolume",
    "ISimpleAudioVolume::GetMasterVolume",
    "ISimpleAudioVolume::GetMute",
};
const platform::HRESULT kFaultResults[] = {
    E_FAIL,
    E_OUTOFMEMORY,
    E_POINTER,
    E_NOINTERFACE,
    E_NOTFOUND,
    AUDCLNT_E_DEVICE_INVALIDATED,
    AUDCLNT_E_SERVICE_NOT_RUNNING,
    AUDCLNT_E_UNSUPPORTED_FORMAT,
    AUDCLNT_E_NOT_INITIALIZED,
    AUDCLNT_E_BUFFER_ERROR,
    AUDCLNT_E_OUT_OF_ORDER,
    REGDB_E_CLASSNOTREG,
    CO_E_NOTINITIALIZED,
};
// Only failures are injected: an injected success code would return without the results a
// real success fills in, a case no platform produces.

// Blocks delivered to the inputs' callbacks, printed at exit with SONAVEL_FUZZ_STATS set: a run
// whose inputs never reach the callbacks tests far less than it seems to.
std::atomic<uint64_t> blocksDelivered{0};
std::atomic<uint64_t> inputsRun{0};
std::atomic<uint64_t> capturesStarted{0};

// Budgets shared by the host thread and the callbacks of one input.
struct Budget {
  std::atomic<int> starts{0};
  std::atomic<int> spinUs{0};
  int sleptMs = 0;  // host thread only

  bool TakeStart() { return starts.fetch_add(1) < kMaxStarts; }
  bool TakeSpin(int us) { return spinUs.fetch_add(us) + us <= kCallbackSpinBudgetUs; }
};

// What the harness knows about the capture behind an object: copies share one.
struct ContextModel {
  bool mayRun = false;  // a start was asked for since the last stop that succeeded
};

// One step of a callback's program.
enum class CallbackAction : uint8_t {
  kReadBlock,
  kReturnValue,
  kSpin,
  kOwnInit,
  kOwnQuery,
  kOwnSetFormat,
  kOwnUnInit,
  kSelfQuery,
  kSelfStop,
  kSelfStart,
  kSelfSetFormat,
  kSelfSetDevice,
  kSelfUnInit,    // known to crash until mended
  kSelfInit,      // known to crash until mended
  kSelfRegister,  // known to crash until mended
  kSelfStatus,
  kSelfReplace,  // a new program in place of this one, from inside the callback
  kCount
};

struct CallbackStep {
  CallbackAction action;
  int argument;
};

// The state a registered callback carries: its program, an object of its own (used on the
// capture thread only), and the object it was registered through.
class CallbackProgram {
 public:
  CallbackProgram(Reader& in, SonavelInterface* self, Budget* budget)
      : self_(self), budget_(budget) {
    const int steps = 1 + in.Pick(4);
    for (int i = 0; i < steps; ++i) {
      const auto action =
          static_cast<CallbackAction>(in.Pick(static_cast<int>(CallbackAction::kCount)));
      steps_.push_back({action, in.Byte()});
    }
    everyNth_ = 1 + in.Pick(4);
  }
  CallbackProgram(const CallbackProgram&) = delete;
  CallbackProgram& operator=(const CallbackProgram&) = delete;

  long Run(char* data, int length) {
    if (data == nullptr || length <= 0) {
      std::abort();  // the callback's contract: data is never null, length is above 0
    }
    // Every byte of the block must be readable (the sanitizers check it).
    unsigned sum = 0;
    for (int i = 0; i < length; ++i) {
      sum += static_cast<unsigned char>(data[i]);
    }
    checksum_ += sum;
    blocksDelivered.fetch_add(1, std::memory_order_relaxed);
    if (++calls_ % everyNth_ != 0) {
      return 0;
    }
    long result = 0;
    for (const CallbackStep& step : steps_) {
      result = Do(step, data, length);
    }
    return result;
  }

 private:
  long Do(const CallbackStep& step, char* data, int length) {
    int value = 0;
    char name[128];
    char guid[128];
    switch (step.action) {
      case CallbackAction::kReadBlock:
        if (length > 0) {
          data[step.argument % length] ^= 1;  // the block is the host's to use
        }
        return 0;
      case CallbackAction::kReturnValue:
        return step.argument - 128;
      case CallbackAction::kSpin: {
        const int us = step.argument * 10;
        if (budget_->TakeSpin(us)) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
          while (std::chrono::steady_clock::now() < until) {
          }
        }
        return 0;
      }
      case CallbackAction::kOwnInit:
        return own_.Init();
      case CallbackAction::kOwnQuery:
        own_.GetLoopbackDeviceNum(value);
        own_.LoopbackDeviceName(step.argument % 4 - 1, name, guid);
        own_.GetLoopBackSampleRate(value);
        return own_.GetLoopBackChannels(value);
      case CallbackAction::kOwnSetFormat:
        own_.SetLoopBackSampleRate(kRates[step.argument % std::size(kRates)]);
        return own_.SetLoopBackChannels(kChannelCounts[step.argument % std::size(kChannelCounts)]);
      case CallbackAction::kOwnUnInit:
        return own_.UnInit();
      default:
        break;
    }
    if (kAvoidKnownCrashes) {
      return 0;
    }
    switch (step.action) {
      case CallbackAction::kSelfQuery:
        self_->GetLoopBackSampleRate(value);
        self_->GetLoopbackDeviceNum(value);
        return self_->GetLoopBackChannels(value);
      case CallbackAction::kSelfStop:
        return self_->StopLoopback();
      case CallbackAction::kSelfStart:
        return budget_->TakeStart() ? self_->StartLoopback() : 0;
      case CallbackAction::kSelfSetFormat:
        return self_->SetLoopBackSampleRate(kRates[step.argument % std::size(kRates)]);
      case CallbackAction::kSelfSetDevice:
        return self_->SetLoopbackDevice(kDeviceIndexes[step.argument % std::size(kDeviceIndexes)]);
      case CallbackAction::kSelfUnInit:
        return self_->UnInit();
      case CallbackAction::kSelfInit:
        return self_->Init();
      case CallbackAction::kSelfRegister:
        return self_->RegisterDataCallBackFun(nullptr);
      case CallbackAction::kSelfStatus: {
        LoopbackStatus status{};
        LoopbackCounters counters{};
        self_->GetLoopbackStatus(status);
        return self_->GetLoopbackCounters(counters);
      }
      case CallbackAction::kSelfReplace: {
        // The library keeps this program alive until the current call returns.
        return self_->RegisterDataCallBackFun([](char* block, int length, int64_t, int64_t) {
          return length > 0 ? static_cast<long>(block[length - 1]) : 0L;
        });
      }
      default:
        return 0;
    }
  }

  std::vector<CallbackStep> steps_;
  int everyNth_ = 1;
  uint64_t calls_ = 0;
  unsigned checksum_ = 0;
  SonavelInterface own_;
  SonavelInterface* const self_;
  Budget* const budget_;
};

// Endpoints the input may add besides the default set-up, with formats the transport must
// convert and periods shorter than the default.
sim::EndpointConfig ExtraEndpoint(Reader& in, int serial) {
  sim::EndpointConfig config;
  config.id = "{0.0.0.00000000}.{fuzz-" + std::to_string(serial) + "}";
  config.friendlyName = in.Pick(4) == 0 ? "" : "Fuzz " + std::to_string(serial);
  constexpr uint32_t kMixRates[] = {8000, 11025, 44100, 48000, 96000, 192000};
  constexpr uint16_t kMixChannels[] = {1, 2, 3, 6, 8};
  config.mixFormat.sampleRate = kMixRates[in.Pick(std::size(kMixRates))];
  config.mixFormat.channels = kMixChannels[in.Pick(std::size(kMixChannels))];
  config.mixFormat.sampleType =
      in.Pick(2) == 0 ? sim::MixSampleType::kFloat32 : sim::MixSampleType::kInt16;
  config.supportedFormats = {{config.mixFormat.sampleRate, config.mixFormat.channels}};
  config.devicePeriod = sim::kMinimumDevicePeriod + in.Pick(8) * 10000;
  if (in.Pick(4) == 0) {
    config.captureBufferDuration = config.devicePeriod;  // overflows whenever the host is late
  }
  return config;
}

class Session {
 public:
  explicit Session(Reader& in) : in_(in) {}

  void Run() {
    if (in_.Pick(4) != 0) {
      sim::Engine().Play(sim::kSpeakersId, sim::Tone(440 + in_.Byte()));
    }
    for (int i = 0; i < kObjects; ++i) {
      models_[i] = std::make_shared<ContextModel>();
    }
    for (int op = 0; op < kMaxOperations && !in_.Done(); ++op) {
      Step();
    }
    for (int i = 0; i < kObjects; ++i) {
      objects_[i].StopLoopback();
      objects_[i].UnInit();
    }
  }

 private:
  void Step() {
    const int target = in_.Pick(kObjects);
    SonavelInterface& object = objects_[target];
    int value = 0;
    char name[128];
    char guid[128];
    switch (in_.Pick(26)) {
      case 0:
        object.Init();
        models_[target] = std::make_shared<ContextModel>();
        break;
      case 1:
        object.UnInit();
        models_[target] = std::make_shared<ContextModel>();
        break;
      case 2:
        object.GetLoopbackDeviceNum(value);
        break;
      case 3: {
        const int index = in_.Choose(kDeviceIndexes);
        if (in_.Pick(8) == 0) {
          object.LoopbackDeviceName(index, name, nullptr);  // the id is optional
        } else {
          object.LoopbackDeviceName(index, name, guid);
        }
        break;
      }
      case 4:
        object.SetLoopbackDevice(in_.Choose(kDeviceIndexes));
        break;
      case 5:
        object.SetLoopBackSampleRate(in_.Choose(kRates));
        break;
      case 6:
        object.SetLoopBackChannels(in_.Choose(kChannelCounts));
        break;
      case 7:
        object.GetLoopBackSampleRate(value);
        object.GetLoopBackChannels(value);
        object.GetLoopBackSampleDepth(value);
        break;
      case 8:
        Register(target, /*empty=*/false);
        break;
      case 9:
        Register(target, /*empty=*/true);
        break;
      case 10:
        if (budget_.TakeStart()) {
          models_[target]->mayRun = true;
          if (object.StartLoopback() == kCaptureOk) {
            AwaitBlocks();
          }
        }
        break;
      case 11:
        if (object.StopLoopback() == kCaptureOk) {
          models_[target]->mayRun = false;
        }
        break;
      case 12: {  // assignment, self-assignment included
        const int source = in_.Pick(kObjects);
        object = objects_[source];
        models_[target] = models_[source];
        break;
      }
      case 13: {  // a temporary copy used and destroyed
        SonavelInterface copy(object);
        UseTemporary(copy, target);
        break;
      }
      case 14: {  // assignment from a temporary, then the temporary's UnInit
        const int source = in_.Pick(kObjects);
        SonavelInterface copy(objects_[source]);
        object = copy;
        models_[target] = models_[source];
        copy.UnInit();
        break;
      }
      case 15:
        Sleep(in_.Pick(12));
        break;
      case 16:
        InjectFault();
        break;
      case 17:
        sim::Engine().ClearFaults();
        break;
      case 18:
        ChangeDevices();
        break;
      case 19:
        ChangeSound();
        break;
      case 20:
        if (!kAvoidKnownCrashes && !concurrent_) {
          ConcurrentHost();
        }
        break;
      case 23: {
        LoopbackStatus status{};
        LoopbackCounters counters{};
        object.GetLoopbackStatus(status);
        object.GetLoopbackCounters(counters);
        ClockStatus(object);
        break;
      }
      case 24:
        SetOptions(object);
        break;
      case 25:  // follow the default output device instead of choosing one
        object.SetLoopbackDefaultDevice();
        break;
      case 22:  // a whole capture set up at once, as most hosts do: far likelier to deliver
        OpenCapture(target);
        break;
      case 21: {  // a fresh object of the host's own, used once and destroyed
        SonavelInterface fresh;
        fresh.Init();
        UseTemporary(fresh, -1);
        break;
      }
    }
  }

  // The options record as a host built against this header, an older one or a newer one passes
  // it: the library may read `size` bytes, so the record sits at the start of a buffer that long.
  void SetOptions(SonavelInterface& object) {
    constexpr int kSizes[] = {static_cast<int>(sizeof(CaptureOptions)),     0,    4,   7,
                              static_cast<int>(sizeof(CaptureOptions)) + 8, 4096, 4097};
    constexpr int kConverters[] = {kConverterSincFastest, kConverterSoxr, 2, -1};
    alignas(CaptureOptions) unsigned char record[4200] = {};
    CaptureOptions options;
    const int size = in_.Choose(kSizes);
    options.size = static_cast<uint32_t>(size);
    options.converter = static_cast<CaptureConverter>(in_.Choose(kConverters));
    constexpr int kFlags[] = {0, 1, 2, -1};
    options.continuousTimeline = kFlags[in_.Pick(4)];
    options.timestamps = kFlags[in_.Pick(4)];
    std::memcpy(record, &options, sizeof(options));
    if (in_.Pick(4) == 0) {  // a newer header's field this library does not know, set
      record[sizeof(CaptureOptions) + in_.Pick(8)] = 1;
    }
    if (size >= 0 && static_cast<size_t>(size) <= sizeof(record)) {
      object.SetCaptureOptions(*reinterpret_cast<const CaptureOptions*>(record));
    }
  }

  // The clock record, as long as its size says (the library writes no field beyond it).
  void ClockStatus(SonavelInterface& object) {
    constexpr int kSizes[] = {static_cast<int>(sizeof(LoopbackClockStatus)),     0,   4, 12,
                              static_cast<int>(sizeof(LoopbackClockStatus)) + 8, 4097};
    alignas(LoopbackClockStatus) unsigned char record[4200] = {};
    LoopbackClockStatus clock;
    const int size = in_.Choose(kSizes);
    clock.size = static_cast<uint32_t>(size);
    std::memcpy(record, &clock, sizeof(clock));
    if (size >= 0 && static_cast<size_t>(size) <= sizeof(record)) {
      object.GetLoopbackClockStatus(*reinterpret_cast<LoopbackClockStatus*>(record));
    }
  }

  void OpenCapture(int target) {
    SonavelInterface& object = objects_[target];
    object.Init();
    models_[target] = std::make_shared<ContextModel>();
    object.SetLoopBackSampleRate(in_.Choose(kRates));
    object.SetLoopBackChannels(in_.Choose(kChannelCounts));
    Register(target, /*empty=*/false);
    const int device = in_.Pick(3);
    const int mode = in_.Pick(4);  // bit 0: options first; bit 1: follow the default device
    if (mode & 1) {
      SetOptions(object);
    }
    if (mode & 2) {
      object.SetLoopbackDefaultDevice();
    } else {
      object.SetLoopbackDevice(device);
    }
    if (budget_.TakeStart()) {
      models_[target]->mayRun = true;
      if (object.StartLoopback() == kCaptureOk) {
        AwaitBlocks();
      }
    }
  }

  void Register(int target, bool empty) {
    if (kAvoidKnownCrashes && models_[target]->mayRun) {
      return;
    }
    if (empty) {
      objects_[target].RegisterDataCallBackFun(in_.Pick(2) == 0 ? LoopbackDataCallback()
                                                                : LoopbackDataCallback(nullptr));
      return;
    }
    auto program = std::make_shared<CallbackProgram>(in_, &objects_[target], &budget_);
    objects_[target].RegisterDataCallBackFun(
        [program](char* data, int length, int64_t, int64_t) { return program->Run(data, length); });
  }

  void UseTemporary(SonavelInterface& copy, int target) {
    int value = 0;
    switch (in_.Pick(5)) {
      case 0:
        copy.GetLoopBackSampleRate(value);
        break;
      case 1:
        copy.SetLoopbackDevice(in_.Choose(kDeviceIndexes));
        break;
      case 2:
        if (budget_.TakeStart()) {
          if (target >= 0) {
            models_[target]->mayRun = true;
          }
          copy.StartLoopback();
        }
        break;
      case 3:
        if (copy.StopLoopback() == kCaptureOk && target >= 0) {
          models_[target]->mayRun = false;
        }
        break;
      case 4:
        copy.UnInit();
        break;
    }
  }

  // Gives a started capture the time to reach its callback a few times (at most kStartWaitMs),
  // so that the inputs exercise the delivery and the callbacks' programs, not only the set-up.
  static void AwaitBlocks() {
    capturesStarted.fetch_add(1, std::memory_order_relaxed);
    const uint64_t until = blocksDelivered.load() + kBlocksAfterStart;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (blocksDelivered.load() < until && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Sleep(int ms) {
    if (budget_.sleptMs + ms <= kSleepBudgetMs) {
      budget_.sleptMs += ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }

  void InjectFault() {
    const char* operation = kFaultOperations[in_.Pick(std::size(kFaultOperations))];
    const platform::HRESULT result = kFaultResults[in_.Pick(std::size(kFaultResults))];
    const int times = in_.Pick(4) == 0 ? -1 : 1 + in_.Pick(3);
    const std::string endpoint = in_.Pick(3) == 0 ? sim::kSpeakersId : "";
    sim::Engine().InjectFault(operation, result, times, endpoint);
  }

  void ChangeDevices() {
    switch (in_.Pick(7)) {
      case 0:
        sim::Engine().Unplug(sim::kSpeakersId);
        break;
      case 1:
        sim::Engine().SetEndpointState(sim::kSpeakersId, DEVICE_STATE_ACTIVE);
        break;
      case 2:
        sim::Engine().SetEndpointState(in_.Pick(2) == 0 ? sim::kSpeakersId : sim::kHeadphonesId,
                                       DEVICE_STATE_DISABLED);
        break;
      case 3:
        sim::Engine().RemoveEndpoint(in_.Pick(2) == 0 ? sim::kSpeakersId : sim::kHeadphonesId);
        break;
      case 4: {
        const sim::EndpointConfig config = ExtraEndpoint(in_, extraEndpoints_++);
        if (sim::Engine().AddEndpoint(config) && in_.Pick(2) == 0) {
          sim::Engine().Play(config.id, sim::Tone(1000));
        }
        break;
      }
      case 5:
        sim::Engine().SetDefault(platform::eRender, platform::eConsole,
                                 in_.Pick(2) == 0 ? sim::kSpeakersId : sim::kHeadphonesId);
        break;
      case 6:
        sim::Engine().StallPackets(sim::kSpeakersId, in_.Pick(2) == 0);
        break;
    }
  }

  void ChangeSound() {
    switch (in_.Pick(3)) {
      case 0:
        sim::Engine().StopAll(sim::kSpeakersId);
        break;
      case 1:
        sim::Engine().Play(sim::kSpeakersId, sim::Sweep(100, 10000, 0.5));
        break;
      case 2:
        sim::Engine().Play(sim::kHeadphonesId, sim::Tone(300));
        break;
    }
  }

  // A second host thread calls the same objects at the same time as this one (a known crash).
  void ConcurrentHost() {
    const int target = in_.Pick(kObjects);
    const int calls = 1 + in_.Pick(8);
    std::thread other([this, target, calls] {
      int value = 0;
      for (int i = 0; i < calls; ++i) {
        switch (i % 4) {
          case 0:
            objects_[target].Init();
            break;
          case 1:
            objects_[target].GetLoopbackDeviceNum(value);
            break;
          case 2:
            objects_[target].SetLoopbackDevice(0);
            break;
          case 3:
            objects_[target].UnInit();
            break;
        }
      }
    });
    concurrent_ = true;
    for (int i = 0; i < 3; ++i) {
      Step();
    }
    concurrent_ = false;
    other.join();
  }

  Reader& in_;
  Budget budget_;
  SonavelInterface objects_[kObjects];
  std::shared_ptr<ContextModel> models_[kObjects];
  int extraEndpoints_ = 0;
  bool concurrent_ = false;
};

// Waits (bounded) for the library's threads to end after their owners signalled them.
bool Eventually(bool (*done)()) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int kernelObjectsAtStart = 0;

void ExpectNothingLeft() {
  const char* left = nullptr;
  if (!Eventually([] { return platform::testing::RunningThreads() == 0; })) {
    left = "a thread";
  } else if (!Eventually([] { return !sim::Engine().EngineThreadRunning(); })) {
    left = "a started stream";
  } else if (platform::testing::LiveCoreAudioObjects() != 0) {
    left = "a platform object";
  } else if (platform::testing::LiveCoTaskAllocations() != 0) {
    left = "task memory";
  } else if (platform::testing::LiveKernelObjects() != kernelObjectsAtStart) {
    left = "a kernel object";
  } else if (platform::testing::LiveMmcssRegistrations() != 0) {
    left = "an MMCSS registration";
  }
  if (left != nullptr) {
    std::fprintf(stderr, "facade_fuzzer: %s outlived every object of the input\n", left);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::InstallAudioBackend(sim::CreateSimBackend());
  sim::Engine().Reset();
  kernelObjectsAtStart = platform::testing::LiveKernelObjects();
  if (std::getenv("SONAVEL_FUZZ_STATS") != nullptr) {
    std::atexit([] {
      std::fprintf(stderr,
                   "facade_fuzzer: %llu inputs, %llu captures started by the host thread, %llu "
                   "blocks delivered to callbacks\n",
                   static_cast<unsigned long long>(inputsRun.load()),
                   static_cast<unsigned long long>(capturesStarted.load()),
                   static_cast<unsigned long long>(blocksDelivered.load()));
    });
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  inputsRun.fetch_add(1, std::memory_order_relaxed);
  sim::Engine().Reset();
  {
    Reader in(data, size);
    Session session(in);
    session.Run();
  }
  sim::Engine().ClearFaults();
  sim::Engine().Reset();
  ExpectNothingLeft();
  return 0;
}
