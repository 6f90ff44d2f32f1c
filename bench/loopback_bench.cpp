// Loopback latency and capture-thread CPU cost on the simulated engine, through the exported
// facade as a host uses it. Prints its figures; run by hand:
//   build/bench/loopback_bench [seconds per measurement, default 10]
//
// Latency: the speakers play a counting signal (frame n carries n). A loopback client of the
// bench's own, on the same endpoint, records when the engine mixed each packet (the packet's
// performance-counter position plus its length: the end of the period it was mixed at); the host
// callback records when each block arrives and which frame it starts with. Latency is the time
// from the mix of a block's frames to the callback.
//
// CPU: the capture thread's on-CPU time from the scheduler (/proc/self/task/<tid>/schedstat)
// over the measurement, as a fraction of one core.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "sonavel/sonavel.h"
#include "system/safe_release.h"

#include "bench_threads.h"

namespace {

namespace platform = sonavel::platform;
namespace sim = sonavel::platform::sim;

constexpr uint32_t kRate = 48000;
constexpr int64_t kUnitsPerSecond = 10'000'000;  // performance-counter units (100 ns)

int64_t Now() {
  platform::LARGE_INTEGER now{};
  platform::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

uint32_t CountAt(const int16_t* stereo, size_t frame) {
  return static_cast<uint16_t>(stereo[2 * frame]) |
         (static_cast<uint32_t>(static_cast<uint16_t>(stereo[2 * frame + 1])) << 16);
}

std::vector<int16_t> CountingStereo(uint32_t frames) {
  std::vector<int16_t> samples(2 * size_t{frames});
  for (uint32_t n = 0; n < frames; ++n) {
    samples[2 * n] = static_cast<int16_t>(n & 0xFFFF);
    samples[2 * n + 1] = static_cast<int16_t>(n >> 16);
  }
  return samples;
}

using sonavel::bench::ThreadCpuNs;

// On-CPU nanoseconds of every thread of the process, by thread id, with the threads' names.
struct ThreadTimes {
  std::map<long, std::pair<std::string, int64_t>> byThread;
};

ThreadTimes ProcessThreadTimes() {
  ThreadTimes times;
  sonavel::bench::FindThread([&times](long tid, const std::string& name) {
    const int64_t ns = ThreadCpuNs(tid);
    if (ns >= 0) {
      times.byThread[tid] = {name, ns};
    }
    return false;
  });
  return times;
}

// What the host callback sees, written on the capture thread into preallocated arrays.
struct CallbackLog {
  explicit CallbackLog(size_t capacity) : arrival(capacity), firstCount(capacity) {}
  std::vector<int64_t> arrival;
  std::vector<uint32_t> firstCount;
  std::atomic<size_t> blocks{0};
  std::atomic<long> tid{0};
  bool counting = false;  // blocks carry the counting signal (device format)

  LoopbackDataCallback Callback() {
    return [this](char* data, int length, int64_t, int64_t) -> long {
      const int64_t now = Now();
      if (tid.load(std::memory_order_relaxed) == 0) {
        tid.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_relaxed);
      }
      const size_t index = blocks.load(std::memory_order_relaxed);
      if (index < arrival.size()) {
        arrival[index] = now;
        firstCount[index] =
            counting && length >= 4 ? CountAt(reinterpret_cast<const int16_t*>(data), 0) : 0;
        blocks.store(index + 1, std::memory_order_release);
      }
      return 0;
    };
  }
};

// A loopback client of the bench's own that logs when each packet was mixed.
class MixObserver {
 public:
  struct Packet {
    uint32_t firstCount;
    uint32_t frames;
    int64_t mixedAt;  // end of the period the packet was mixed in
  };

  MixObserver() = default;
  MixObserver(const MixObserver&) = delete;
  MixObserver& operator=(const MixObserver&) = delete;
  ~MixObserver() { Close(); }

  bool Open(const char* endpointId) {
    client_ = sonavel::bench::ActivateClient(
        std::wstring(endpointId, endpointId + std::char_traits<char>::length(endpointId)));
    bool ok = client_ != nullptr;
    platform::WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, kRate, kRate * 4, 4, 16, 0};
    ok = ok &&
         client_->Initialize(platform::AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                             &format, nullptr) >= 0 &&
         client_->GetService(platform::IID_IAudioCaptureClient,
                             reinterpret_cast<void**>(&capture_)) >= 0 &&
         client_->Start() >= 0;
    if (ok) {
      packets_.reserve(100000);
      thread_ = std::thread([this] { Poll(); });
    }
    return ok;
  }

  void Close() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (client_ != nullptr) {
      client_->Stop();
    }
    sonavel::SafeRelease(&capture_);
    sonavel::SafeRelease(&client_);
  }

  // Valid after Close.
  const std::vector<Packet>& Packets() const { return packets_; }

 private:
  void Poll() {
    while (!stop_) {
      platform::UINT32 frames = 0;
      while (capture_->GetNextPacketSize(&frames) >= 0 && frames > 0) {
        platform::BYTE* data = nullptr;
        platform::DWORD flags = 0;
        platform::UINT64 position = 0;
        platform::UINT64 qpc = 0;
        if (capture_->GetBuffer(&data, &frames, &flags, &position, &qpc) != S_OK) {
          break;
        }
        packets_.push_back({CountAt(reinterpret_cast<const int16_t*>(data), 0), frames,
                            static_cast<int64_t>(qpc) + frames * kUnitsPerSecond / kRate});
        capture_->ReleaseBuffer(frames);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  platform::IAudioClient* client_ = nullptr;
  platform::IAudioCaptureClient* capture_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Packet> packets_;
};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
  return values[index];
}

bool Check(const char* call, long result) {
  if (result != kCaptureOk) {
    std::fprintf(stderr, "loopback_bench: %s failed: %ld\n", call, result);
    return false;
  }
  return true;
}

bool StartCapture(SonavelInterface& capture, int rate, int channels, CallbackLog* log) {
  return Check("Init", capture.Init()) &&
         Check("SetLoopBackSampleRate", capture.SetLoopBackSampleRate(rate)) &&
         Check("SetLoopBackChannels", capture.SetLoopBackChannels(channels)) &&
         Check("RegisterDataCallBackFun", capture.RegisterDataCallBackFun(log->Callback())) &&
         Check("SetLoopbackDevice", capture.SetLoopbackDevice(0)) &&
         Check("StartLoopback", capture.StartLoopback());
}

// One capture of `seconds`, started `phaseMs` after the engine's clock, appending the latency of
// each block to *latencyMs.
bool CaptureLatencies(double seconds, int phaseMs, std::vector<double>* latencyMs) {
  sim::Engine().Reset();
  const uint32_t frames = static_cast<uint32_t>((seconds + 2) * kRate);
  sim::Engine().Play(sim::kSpeakersId, sim::PcmVector(CountingStereo(frames), kRate, 2));
  MixObserver observer;
  if (!observer.Open(sim::kSpeakersId)) {  // starts the engine's clock
    std::fprintf(stderr, "loopback_bench: cannot open the observing loopback client\n");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(phaseMs));
  CallbackLog log(static_cast<size_t>(seconds * 100) + 1000);
  log.counting = true;
  SonavelInterface capture;
  const bool started = StartCapture(capture, 0, 0, &log);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  capture.StopLoopback();
  capture.UnInit();
  observer.Close();
  if (!started) {
    return false;
  }

  const std::vector<MixObserver::Packet>& packets = observer.Packets();
  size_t next = 0;
  const size_t blocks = log.blocks.load(std::memory_order_acquire);
  for (size_t b = 0; b < blocks; ++b) {
    // A block is complete once the packet holding its last frame has been mixed.
    const uint32_t lastCount = log.firstCount[b] + kRate / 100 - 1;
    while (next < packets.size() && packets[next].firstCount + packets[next].frames <= lastCount) {
      ++next;
    }
    if (next == packets.size() || packets[next].firstCount > lastCount) {
      continue;  // not seen by the observer
    }
    latencyMs->push_back(static_cast<double>(log.arrival[b] - packets[next].mixedAt) / 1e4);
  }
  return true;
}

// The capture thread polls on its own 5 ms timer, whose phase against the engine's 10 ms clock
// is arbitrary; the captures start at ten phases 1 ms apart so that the figures cover them all.
bool MeasureLatency(double seconds) {
  constexpr int kPhases = 10;
  std::vector<double> latencyMs;
  std::string byPhase;
  for (int phase = 0; phase < kPhases; ++phase) {
    const size_t before = latencyMs.size();
    if (!CaptureLatencies(seconds / kPhases, phase, &latencyMs)) {
      return false;
    }
    char median[16];
    std::snprintf(median, sizeof(median), " %.2f",
                  Percentile(std::vector<double>(latencyMs.begin() + static_cast<long>(before),
                                                 latencyMs.end()),
                             0.5));
    byPhase += median;
  }
  std::printf("Latency, mix to host callback (48000 Hz stereo as delivered, 10 ms period):\n");
  std::printf("  %zu blocks: median %.2f ms, 99th percentile %.2f ms, min %.2f ms, max %.2f ms\n",
              latencyMs.size(), Percentile(latencyMs, 0.5), Percentile(latencyMs, 0.99),
              Percentile(latencyMs, 0.0), Percentile(latencyMs, 1.0));
  std::printf("  median by start phase, 0 to %d ms after the engine clock:%s\n", kPhases - 1,
              byPhase.c_str());
  std::printf("  targets: median <= 15 ms, 99th percentile <= 25 ms\n");
  return !latencyMs.empty();
}

// CPU share of the capture thread while it captures `seconds`. With `idle`, a short tone tells
// the thread's id and then the speakers fall silent for the measurement.
bool MeasureCpu(const char* what, double seconds, int rate, int channels, bool idle) {
  sim::Engine().Reset();
  const sim::PlayerHandle player =
      sim::Engine().Play(sim::kSpeakersId, idle ? sim::Tone(1000) : sim::Programme());
  CallbackLog log(static_cast<size_t>(seconds * 100) + 1000);
  SonavelInterface capture;
  if (!StartCapture(capture, rate, channels, &log)) {
    return false;
  }
  while (log.tid.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (idle) {
    sim::Engine().Stop(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long tid = log.tid.load();
  const size_t blocksBefore = log.blocks.load();
  const int64_t cpuBefore = ThreadCpuNs(tid);
  const ThreadTimes processBefore = ProcessThreadTimes();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const int64_t cpuAfter = ThreadCpuNs(tid);
  const ThreadTimes processAfter = ProcessThreadTimes();
  const auto wallAfter = std::chrono::steady_clock::now();
  const size_t blocks = log.blocks.load() - blocksBefore;
  capture.StopLoopback();
  capture.UnInit();
  if (cpuBefore < 0 || cpuAfter < 0) {
    std::fprintf(stderr, "loopback_bench: no scheduler statistics for thread %ld\n", tid);
    return false;
  }
  const double wallNs = std::chrono::duration<double, std::nano>(wallAfter - wallBefore).count();
  const double cpuNs = static_cast<double>(cpuAfter - cpuBefore);
  std::printf("Capture thread CPU, %s:\n", what);
  std::printf("  %.3f %% of one core over %.1f s, %zu blocks delivered", 100 * cpuNs / wallNs,
              wallNs * 1e-9, blocks);
  if (blocks > 0) {
    std::printf(", %.1f us per block", cpuNs / 1000 / static_cast<double>(blocks));
  }
  std::printf("\n");
  // Every thread of the process (the host's main thread sleeps): the engine's clock thread, the
  // capture thread, any timer thread.
  double processNs = 0;
  std::string threads;
  for (const auto& [threadId, nameAndNs] : processAfter.byThread) {
    const auto before = processBefore.byThread.find(threadId);
    const int64_t start = before != processBefore.byThread.end() ? before->second.second : 0;
    const double ns = static_cast<double>(nameAndNs.second - start);
    processNs += ns;
    char text[96];
    std::snprintf(text, sizeof(text), " %s %.3f %%;", nameAndNs.first.c_str(), 100 * ns / wallNs);
    threads += text;
  }
  std::printf("  whole process: %.3f %% of one core (%s)\n", 100 * processNs / wallNs,
              threads.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: loopback_bench [seconds per measurement]\n");
    return 2;
  }
  platform::InstallAudioBackend(sim::CreateSimBackend());
  std::printf("Sonavel loopback benchmark on the simulated engine, %.1f s per measurement\n\n",
              seconds);
  bool ok = MeasureLatency(seconds);
  ok = MeasureCpu("48 kHz stereo as delivered", seconds, 0, 0, false) && ok;
  ok = MeasureCpu("48 kHz stereo delivered as 16 kHz mono (target < 1 %)", seconds, 16000, 1,
                  false) &&
       ok;
  ok = MeasureCpu("idle, nothing playing (target < 0.5 %)", seconds, 0, 0, true) && ok;
  sim::Engine().Reset();
  return ok ? 0 : 1;
}
