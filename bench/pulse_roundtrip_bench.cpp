// Round-trip latency and capture-path CPU on a real sound server (PulseAudio or PipeWire's
// PulseAudio server). Prints its figures; run by hand, against the private server for example:
//   scripts/private-sound-server.sh pulseaudio -- build/bench/pulse_roundtrip_bench [seconds]
//   [sink]
// Defaults: 10 s per measurement, the first output device. It plays clicks on that sink, so
// run it on a sink nobody listens to (a null sink) or turn the speakers down.
//
// Latency: the audio device module's render stream plays a click every 250 ms on the sink; a
// loopback capture of the same sink through the exported facade (as delivered, no conversion)
// watches the host callback for them. A click's latency runs from the moment the render stream's
// transport handed out the block that starts with it to the callback of the block it arrives in.
//
// CPU: the capture thread (the one that calls the host) and the backend's main-loop thread
// ("sonavel_pulse", which reads the server's fragments), from the scheduler
// (/proc/self/task/<tid>/schedstat), while a capture runs alone, as a fraction of one core.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_device/audio_device_defines.h"
#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "platform/core_audio/backend.h"
#include "platform/kernel/kernel.h"
#include "sonavel/sonavel.h"

#include "bench_threads.h"

namespace {

namespace platform = sonavel::platform;

constexpr int kClickEveryMs = 250;
constexpr int16_t kClickLevel = 24000;
constexpr int kClickThreshold = 8000;

int64_t NowUs() {
  platform::LARGE_INTEGER counter{};
  platform::LARGE_INTEGER frequency{};
  platform::QueryPerformanceCounter(&counter);
  platform::QueryPerformanceFrequency(&frequency);
  return static_cast<int64_t>(static_cast<long double>(counter.QuadPart) * 1000000 /
                              frequency.QuadPart);
}

using sonavel::bench::ThreadCpuNs;

// The thread of this process with the given name, 0 when there is none.
long ThreadNamed(const char* name) {
  return sonavel::bench::FindThread(
      [name](long, const std::string& threadName) { return threadName == name; });
}

// The render stream's source: silence with a click every 250 ms, and when each click went out.
class ClickTransport : public sonavel::AudioTransport {
 public:
  explicit ClickTransport(size_t capacity) : sentUs_(capacity) {}

  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t, uint8_t channels,
                           uint32_t samplesPerSecond, void* destination,
                           uint32_t& samplesOut) override {
    auto* out = static_cast<int16_t*>(destination);
    std::memset(out, 0, size_t{sampleCount} * channels * 2);
    const uint64_t spacing = uint64_t{samplesPerSecond} * kClickEveryMs / 1000;
    if (armed_.load(std::memory_order_acquire) && frame_ >= nextClick_) {
      const uint32_t length = std::min<uint32_t>(sampleCount, samplesPerSecond / 1000);
      for (uint32_t i = 0; i < length * channels; ++i) {
        out[i] = kClickLevel;
      }
      const size_t index = clicks_.load(std::memory_order_relaxed);
      if (index < sentUs_.size()) {
        sentUs_[index] = NowUs();
        clicks_.store(index + 1, std::memory_order_release);
      }
      nextClick_ = frame_ + spacing;
    }
    frame_ += sampleCount;
    samplesOut = sampleCount;
    return 0;
  }
  int32_t OnRecordedData(const void*, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, int32_t,
                         uint32_t, bool, uint32_t&) override {
    return 0;
  }

  void Arm() { armed_.store(true, std::memory_order_release); }
  size_t Clicks() const { return clicks_.load(std::memory_order_acquire); }
  const std::vector<int64_t>& SentUs() const { return sentUs_; }

 private:
  std::vector<int64_t> sentUs_;
  std::atomic<size_t> clicks_{0};
  std::atomic<bool> armed_{false};
  uint64_t frame_ = 0;      // the render thread only
  uint64_t nextClick_ = 0;  // the render thread only
};

// The host side: when each click arrived, and which thread calls back.
struct ArrivalLog {
  explicit ArrivalLog(size_t capacity) : arrivedUs(capacity) {}
  std::vector<int64_t> arrivedUs;
  std::atomic<size_t> clicks{0};
  std::atomic<size_t> blocks{0};
  std::atomic<long> tid{0};
  int channels = 2;
  int quietBlocks = 0;  // the capture thread only

  LoopbackDataCallback Callback() {
    return [this](char* data, int length, int64_t, int64_t) -> long {
      const int64_t now = NowUs();
      if (tid.load(std::memory_order_relaxed) == 0) {
        tid.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_relaxed);
      }
      blocks.fetch_add(1, std::memory_order_relaxed);
      const auto* pcm = reinterpret_cast<const int16_t*>(data);
      bool loud = false;
      for (int i = 0; i < length / 2 && !loud; ++i) {
        loud = pcm[i] > kClickThreshold || pcm[i] < -kClickThreshold;
      }
      // A click is the first loud block after at least 50 ms of quiet.
      if (loud && quietBlocks >= 5) {
        const size_t index = clicks.load(std::memory_order_relaxed);
        if (index < arrivedUs.size()) {
          arrivedUs[index] = now;
          clicks.store(index + 1, std::memory_order_release);
        }
      }
      quietBlocks = loud ? 0 : quietBlocks + 1;
      return 0;
    };
  }
};

bool Check(const char* call, long result) {
  if (result != kCaptureOk) {
    std::fprintf(stderr, "pulse_roundtrip_bench: %s failed: %ld\n", call, result);
    return false;
  }
  return true;
}

// The facade's index of the output device with this id (or the first, for an empty id).
int DeviceIndex(SonavelInterface& capture, const std::string& id, std::string* name) {
  int count = 0;
  if (capture.GetLoopbackDeviceNum(count) != kCaptureOk) {
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    char friendly[128];
    char guid[128];
    if (capture.LoopbackDeviceName(i, friendly, guid) == kCaptureOk && (id.empty() || id == guid)) {
      *name = std::string(friendly) + " (" + guid + ")";
      return i;
    }
  }
  return -1;
}

bool StartCapture(SonavelInterface& capture, int index, int rate, int channels, ArrivalLog* log) {
  return Check("Init", capture.Init()) &&
         Check("SetLoopBackSampleRate", capture.SetLoopBackSampleRate(rate)) &&
         Check("SetLoopBackChannels", capture.SetLoopBackChannels(channels)) &&
         Check("RegisterDataCallBackFun", capture.RegisterDataCallBackFun(log->Callback())) &&
         Check("SetLoopbackDevice", capture.SetLoopbackDevice(index)) &&
         Check("StartLoopback", capture.StartLoopback());
}

bool WaitFor(const std::atomic<size_t>& counter, size_t count, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 5) {
    if (counter.load(std::memory_order_acquire) >= count) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[index];
}

bool MeasureRoundTrip(int index, int seconds) {
  const size_t capacity = size_t(seconds) * 1000 / kClickEveryMs + 16;
  ArrivalLog arrivals(capacity);
  SonavelInterface capture;
  if (!StartCapture(capture, index, 0, 0, &arrivals)) {
    return false;
  }
  // The loopback first: an idle null sink picks up the low latency only at its next wake-up.
  if (!WaitFor(arrivals.blocks, 10, 5000)) {
    std::fprintf(stderr, "pulse_roundtrip_bench: no blocks from the loopback capture\n");
    return false;
  }
  ClickTransport clicks(capacity);
  sonavel::AudioDeviceModule* module =
      sonavel::CreateAudioDeviceModule(0, sonavel::kWindowsCoreAudio);
  bool ok = module != nullptr;
  if (ok) {
    module->AddRef();
    ok = module->Init() == 0 && module->RegisterAudioCallback(&clicks) == 0 &&
         module->SetPlayoutDevice(static_cast<uint16_t>(index)) == 0 &&
         module->InitPlayout() == 0 && module->StartPlayout() == 0;
  }
  if (ok) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start-up
    clicks.Arm();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  } else {
    std::fprintf(stderr, "pulse_roundtrip_bench: the render stream did not start\n");
  }
  if (module != nullptr) {
    module->StopPlayout();
    module->RegisterAudioCallback(nullptr);
    module->Terminate();
    module->Release();
  }
  capture.StopLoopback();
  capture.UnInit();
  if (!ok) {
    return false;
  }

  const size_t sent = clicks.Clicks();
  const size_t arrived = arrivals.clicks.load();
  std::vector<double> latencies;
  for (size_t i = 0; i < std::min(sent, arrived); ++i) {
    latencies.push_back((arrivals.arrivedUs[i] - clicks.SentUs()[i]) / 1000.0);
  }
  std::printf("round trip, render stream to loopback callback: %zu clicks sent, %zu arrived\n",
              sent, arrived);
  if (latencies.empty()) {
    return false;
  }
  std::printf("  median %.1f ms, 90th percentile %.1f ms, min %.1f ms, max %.1f ms\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.9),
              *std::min_element(latencies.begin(), latencies.end()),
              *std::max_element(latencies.begin(), latencies.end()));
  return sent == arrived || sent == arrived + 1;  // the last may still be on its way
}

bool MeasureCpu(int index, int rate, int channels, int seconds, const char* what) {
  ArrivalLog log(16);
  SonavelInterface capture;
  if (!StartCapture(capture, index, rate, channels, &log) || !WaitFor(log.blocks, 10, 5000)) {
    return false;
  }
  const long captureTid = log.tid.load();
  const long mainLoopTid = ThreadNamed("sonavel_pulse");
  const int64_t captureStart = ThreadCpuNs(captureTid);
  const int64_t mainLoopStart = ThreadCpuNs(mainLoopTid);
  const size_t blocksStart = log.blocks.load();
  const int64_t wallStart = NowUs();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wallUs = static_cast<double>(NowUs() - wallStart);
  const double captureUs = (ThreadCpuNs(captureTid) - captureStart) / 1000.0;
  const double mainLoopUs = (ThreadCpuNs(mainLoopTid) - mainLoopStart) / 1000.0;
  const size_t blocks = log.blocks.load() - blocksStart;
  capture.StopLoopback();
  capture.UnInit();
  std::printf("CPU, %s: capture thread %.2f %% (%.0f us per block), main loop %.2f %%\n", what,
              100.0 * captureUs / wallUs, blocks > 0 ? captureUs / blocks : 0.0,
              mainLoopTid != 0 ? 100.0 * mainLoopUs / wallUs : -1.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string sink = argc > 2 ? argv[2] : "";
  std::string error;
  if (!platform::SelectAudioBackend("pulse", &error)) {
    std::fprintf(stderr, "pulse_roundtrip_bench: no sound server: %s\n", error.c_str());
    return 1;
  }
  std::string name;
  int index = -1;
  {
    SonavelInterface lister;
    if (lister.Init() == kCaptureOk) {
      index = DeviceIndex(lister, sink, &name);
    }
    lister.UnInit();
  }
  if (index < 0) {
    std::fprintf(stderr, "pulse_roundtrip_bench: no output device %s\n", sink.c_str());
    return 1;
  }
  std::printf("device %d: %s, %d s per measurement\n", index, name.c_str(), seconds);
  const bool ok = MeasureRoundTrip(index, seconds) &&
                  MeasureCpu(index, 0, 0, seconds, "as delivered") &&
                  MeasureCpu(index, 16000, 1, seconds, "delivered as 16 kHz mono");
  platform::InstallAudioBackend(nullptr);
  return ok ? 0 : 1;
}
