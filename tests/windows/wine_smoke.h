// The smoke suite on the real platform under wine, inside the private PulseAudio server
// (scripts/windows-tests.sh): its sinks "Sonavel Speakers A" (48 kHz, the default) and
// "Sonavel Speakers B" (44.1 kHz) are wine's output devices, their monitors and "Sonavel
// Microphone" its input devices. No backend is installed: every call reaches the system.
#ifndef SONAVEL_TESTS_WINDOWS_WINE_SMOKE_H_
#define SONAVEL_TESTS_WINDOWS_WINE_SMOKE_H_

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "audio_device/audio_device_defines.h"
#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "e2e/sim/signal_analysis.h"
#include "platform/kernel/kernel.h"
#include "support/eventually.h"

namespace sonavel::test::wine {

constexpr char kSinkA[] = "Sonavel Speakers A";
constexpr char kSinkB[] = "Sonavel Speakers B";
constexpr char kMicrophone[] = "Sonavel Microphone";

inline std::string MonitorOf(const std::string& sink) {
  return "Monitor of " + sink;
}

// Held by a test while it plays on the server's sinks: ctest runs tests in parallel, and a
// tone from another test would change what this one hears. A named mutex, shared by every
// test process of the wine prefix; one left by a crashed test (abandoned) is taken over.
class SinksInUse {
 public:
  SinksInUse() : mutex_(::CreateMutexW(nullptr, FALSE, L"Local\\SonavelWineSmokeSinks")) {
    const DWORD waited = mutex_ != nullptr ? ::WaitForSingleObject(mutex_, 100000) : WAIT_FAILED;
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~SinksInUse() {
    if (held_) {
      ::ReleaseMutex(mutex_);
    }
    if (mutex_ != nullptr) {
      ::CloseHandle(mutex_);
    }
  }
  SinksInUse(const SinksInUse&) = delete;
  SinksInUse& operator=(const SinksInUse&) = delete;
  bool Held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

// Holds one reference to a module made for `layer` and lets it go (terminated) at the end.
class ModuleRef {
 public:
  explicit ModuleRef(AudioLayer layer) : module_(CreateAudioDeviceModule(0, layer)) {
    if (module_ != nullptr) {
      module_->AddRef();
    }
  }
  ~ModuleRef() {
    if (module_ != nullptr) {
      module_->RegisterAudioCallback(nullptr);
      module_->RegisterEventObserver(nullptr);
      module_->Terminate();
      module_->Release();
    }
  }
  ModuleRef(const ModuleRef&) = delete;
  ModuleRef& operator=(const ModuleRef&) = delete;
  AudioDeviceModule* operator->() const { return module_; }
  AudioDeviceModule* get() const { return module_; }

 private:
  AudioDeviceModule* module_;
};

struct DeviceEntry {
  std::string name;
  std::string guid;
};

inline std::vector<DeviceEntry> Devices(AudioDeviceModule* module, bool playout) {
  std::vector<DeviceEntry> devices;
  const int16_t count = playout ? module->PlayoutDeviceCount() : module->RecordingDeviceCount();
  for (int16_t i = 0; i < count; ++i) {
    char name[kAdmMaxDeviceNameSize] = {};
    char guid[kAdmMaxGuidSize] = {};
    const auto index = static_cast<uint16_t>(i);
    const int32_t result = playout ? module->PlayoutDeviceName(index, name, guid)
                                   : module->RecordingDeviceName(index, name, guid);
    devices.push_back(result == 0 ? DeviceEntry{name, guid} : DeviceEntry{});
  }
  return devices;
}

// The index of the device called `name`, -1 when there is none.
inline int DeviceIndex(AudioDeviceModule* module, bool playout, const std::string& name) {
  const std::vector<DeviceEntry> devices = Devices(module, playout);
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].name == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

inline std::string Listing(const std::vector<DeviceEntry>& devices) {
  std::string text;
  for (const DeviceEntry& device : devices) {
    text += "  \"" + device.name + "\" " + device.guid + "\n";
  }
  return text;
}

// Frequency and level of a recorded tone, each the median over windows of 50 ms: a gap or a
// glitch (a late buffer on a loaded machine) spoils a window or two, not the verdict.
struct ToneMeasure {
  double frequency = 0;
  double rmsDbfs = -200;
};

inline ToneMeasure MeasureTone(const std::vector<double>& signal, uint32_t rate) {
  const size_t window = rate / 20;
  std::vector<double> frequencies;
  std::vector<double> levels;
  for (size_t at = 0; window > 0 && at + window <= signal.size(); at += window) {
    const std::vector<double> part(signal.begin() + static_cast<ptrdiff_t>(at),
                                   signal.begin() + static_cast<ptrdiff_t>(at + window));
    frequencies.push_back(e2e::ToneFrequency(part, rate));
    levels.push_back(e2e::RmsDbfs(part));
  }
  ToneMeasure measure;
  if (!frequencies.empty()) {
    std::sort(frequencies.begin(), frequencies.end());
    std::sort(levels.begin(), levels.end());
    measure.frequency = frequencies[frequencies.size() / 2];
    measure.rmsDbfs = levels[levels.size() / 2];
  }
  return measure;
}

// The level of a sine of the given peak amplitude (full scale 1).
inline double SineDbfs(double amplitude) {
  return 20 * std::log10(amplitude / std::sqrt(2.0));
}

// Plays a tone through the module's playout and keeps what its recording delivers (the
// recording's own format: rate, channels). Room for 20 s is reserved up front.
class ToneLoop : public AudioTransport {
 public:
  ToneLoop(double frequency, double amplitude) : frequency_(frequency), amplitude_(amplitude) {
    recorded_.reserve(48000 * 2 * 20);
  }

  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t, uint8_t channels,
                           uint32_t samplesPerSecond, void* destination,
                           uint32_t& samplesOut) override {
    auto* out = static_cast<int16_t*>(destination);
    for (uint32_t i = 0; i < sampleCount; ++i, ++played_) {
      const double value = amplitude_ * std::sin(2.0 * M_PI * frequency_ *
                                                 static_cast<double>(played_) / samplesPerSecond);
      for (uint8_t c = 0; c < channels; ++c) {
        out[i * channels + c] = static_cast<int16_t>(std::lround(value * 32767.0));
      }
    }
    samplesOut = sampleCount;
    playRequests_.fetch_add(1);
    return 0;
  }

  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t, uint8_t channels,
                         uint32_t samplesPerSecond, uint32_t, int32_t, uint32_t, bool,
                         uint32_t&) override {
    const auto* pcm = static_cast<const int16_t*>(samples);
    std::lock_guard<std::mutex> lock(mutex_);
    if (recorded_.size() + size_t{sampleCount} * channels <= recorded_.capacity()) {
      recorded_.insert(recorded_.end(), pcm, pcm + size_t{sampleCount} * channels);
    }
    channels_ = channels;
    rate_ = samplesPerSecond;
    ++blocks_;
    return 0;
  }

  int PlayRequests() const { return playRequests_.load(); }
  int RecordedBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  // Frames recorded so far.
  size_t RecordedFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_ == 0 ? 0 : recorded_.size() / channels_;
  }
  uint32_t Rate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }
  uint32_t Channels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }
  // The first channel of the last `frames` recorded frames.
  std::vector<double> LastFrames(size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (channels_ == 0 || recorded_.size() / channels_ < frames) {
      return {};
    }
    const std::vector<int16_t> tail(recorded_.end() - static_cast<ptrdiff_t>(frames * channels_),
                                    recorded_.end());
    return e2e::Channel(tail, channels_, 0);
  }

 private:
  const double frequency_;
  const double amplitude_;
  uint64_t played_ = 0;  // the playout thread only
  std::atomic<int> playRequests_{0};
  std::mutex mutex_;
  std::vector<int16_t> recorded_;
  uint32_t channels_ = 0;
  uint32_t rate_ = 0;
  int blocks_ = 0;
};

class ErrorObserver : public AudioDeviceEventObserver {
 public:
  void OnErrorIsReported(ErrorCode) override { errors_.fetch_add(1); }
  void OnWarningIsReported(WarningCode) override { warnings_.fetch_add(1); }
  int Errors() const { return errors_.load(); }
  int Warnings() const { return warnings_.load(); }

 private:
  std::atomic<int> errors_{0};
  std::atomic<int> warnings_{0};
};

// The handles the process has open, counted one by one (wine reports no handle count through
// GetProcessHandleCount; this asks the system about every handle value instead, and works on
// Windows too). Handle values are multiples of 4; the scan stops after a long run of unused
// ones.
inline int OpenHandles() {
  int open = 0;
  int unusedRun = 0;
  for (uintptr_t value = 4; unusedRun < 1024; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++open;
      unusedRun = 0;
    } else {
      ++unusedRun;
    }
  }
  return open;
}

// What the process holds: handles and threads (including the system's own).
struct Holdings {
  int handles;
  int threads;
};

inline Holdings Now() {
  return {OpenHandles(), platform::testing::RunningThreads()};
}

// Runs `cycle` once to let the system load and start what it keeps for the rest of the process
// (wine's audio driver, its threads), then twice more: those must leave nothing behind (threads
// may take a moment to end).
inline void ExpectCyclesLeaveNothing(const std::function<void()>& cycle) {
  cycle();
  const Holdings before = Now();
  cycle();
  cycle();
  Holdings after{};
  const bool settled = Eventually(
      [&] {
        after = Now();
        return after.handles <= before.handles && after.threads <= before.threads;
      },
      5000);
  EXPECT_TRUE(settled) << "handles " << before.handles << " -> " << after.handles << ", threads "
                       << before.threads << " -> " << after.threads;
}

}  // namespace sonavel::test::wine

#endif  // SONAVEL_TESTS_WINDOWS_WINE_SMOKE_H_
