// Soak: one long loopback capture through the exported facade, with every frame accounted for
// against the device's clock and the process's resources watched over time. Prints its figures;
// run by hand:
//   build/bench/soak_bench [sim|pulse] [seconds, default 600] [report every N s, default 60]
//   scripts/private-sound-server.sh pulseaudio -- build/bench/soak_bench pulse 3600
//
// A render stream of the bench's own (the platform's audio client, on the first output device)
// plays a counting signal: frame n carries n + 1 as 32 bits, the low half on the left, the high
// half on the right, so that silence (0) is never mistaken for the signal. The capture, in the
// device's own format, checks in its callback that every frame carries the value after the last
// (nothing lost, repeated or reordered; silence the device played in between is counted apart).
// The render stream's clock tells how far the device has played; the lag between that position
// and the newest frame delivered must stay bounded over the run (no drift, no growing backlog).
// Resident memory (VmRSS), threads and open file descriptors are sampled at every report.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "support/process_usage.h"

namespace {

namespace platform = sonavel::platform;
namespace sim = sonavel::platform::sim;

constexpr platform::REFERENCE_TIME kRenderBuffer = 1000000;  // 100 ms, in 100-ns units
constexpr int kChannels = 2;

struct ProcessSample {
  long rssKb = -1;
  long threads = -1;
  long fds = -1;
};

ProcessSample SampleProcess() {
  return {sonavel::test::ResidentKilobytes(), sonavel::test::ProcessThreads(),
          sonavel::test::OpenFileDescriptors()};
}

// Plays the counting signal on one render endpoint through the platform's audio client.
class CountingRenderer {
 public:
  CountingRenderer() = default;
  CountingRenderer(const CountingRenderer&) = delete;
  CountingRenderer& operator=(const CountingRenderer&) = delete;
  ~CountingRenderer() { Close(); }

  bool Open(const std::string& endpointId, uint32_t* rate) {
    client_ = sonavel::bench::ActivateClient(std::wstring(endpointId.begin(), endpointId.end()));
    bool ok = client_ != nullptr;
    platform::WAVEFORMATEX* mix = nullptr;
    ok = ok && client_->GetMixFormat(&mix) >= 0;
    if (ok) {
      rate_ = mix->nSamplesPerSec;
      platform::CoTaskMemFree(mix);
    }
    const platform::WAVEFORMATEX format = {WAVE_FORMAT_PCM, kChannels, rate_, rate_ * 2 * kChannels,
                                           2 * kChannels,   16,        0};
    ok = ok &&
         client_->Initialize(platform::AUDCLNT_SHAREMODE_SHARED, 0, kRenderBuffer, 0, &format,
                             nullptr) >= 0 &&
         client_->GetBufferSize(&bufferFrames_) >= 0 &&
         client_->GetService(platform::IID_IAudioRenderClient,
                             reinterpret_cast<void**>(&render_)) >= 0 &&
         client_->GetService(platform::IID_IAudioClock, reinterpret_cast<void**>(&clock_)) >= 0 &&
         clock_->GetFrequency(&clockFrequency_) >= 0 && clockFrequency_ > 0;
    ok = ok && Fill() && client_->Start() >= 0;
    if (ok) {
      thread_ = std::thread([this] { Run(); });
    }
    *rate = rate_;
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
    sonavel::SafeRelease(&clock_);
    sonavel::SafeRelease(&render_);
    sonavel::SafeRelease(&client_);
  }

  // Frames the device has played of this stream; -1 when the clock cannot tell.
  int64_t DevicePosition() {
    platform::UINT64 position = 0;
    if (clock_ == nullptr || clock_->GetPosition(&position, nullptr) < 0) {
      return -1;
    }
    return static_cast<int64_t>(static_cast<long double>(position) * rate_ / clockFrequency_);
  }
  uint64_t FramesWritten() const { return written_.load(std::memory_order_relaxed); }
  bool Failed() const { return failed_.load(); }

 private:
  bool Fill() {
    platform::UINT32 padding = 0;
    if (client_->GetCurrentPadding(&padding) < 0) {
      return false;
    }
    const platform::UINT32 frames = bufferFrames_ - std::min(padding, bufferFrames_);
    if (frames == 0) {
      return true;
    }
    platform::BYTE* data = nullptr;
    if (render_->GetBuffer(frames, &data) < 0) {
      return false;
    }
    auto* samples = reinterpret_cast<int16_t*>(data);
    uint64_t next = written_.load(std::memory_order_relaxed);
    for (platform::UINT32 i = 0; i < frames; ++i) {
      const uint32_t value = static_cast<uint32_t>(++next);  // frame n carries n + 1
      samples[2 * i] = static_cast<int16_t>(value & 0xFFFF);
      samples[2 * i + 1] = static_cast<int16_t>(value >> 16);
    }
    written_.store(next, std::memory_order_relaxed);
    return render_->ReleaseBuffer(frames, 0) >= 0;
  }

  void Run() {
    while (!stop_) {
      if (!Fill()) {
        failed_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  platform::IAudioClient* client_ = nullptr;
  platform::IAudioRenderClient* render_ = nullptr;
  platform::IAudioClock* clock_ = nullptr;
  platform::UINT32 bufferFrames_ = 0;
  platform::UINT64 clockFrequency_ = 1;
  uint32_t rate_ = 48000;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> written_{0};
};

// Checks every delivered frame on the capture thread; allocates nothing there.
struct FrameAudit {
  std::atomic<uint64_t> blocks{0};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> silentFrames{0};
  std::atomic<uint64_t> lostFrames{0};      // values skipped
  std::atomic<uint64_t> backwardFrames{0};  // values repeated or out of order
  std::atomic<uint64_t> discontinuities{0};
  std::atomic<uint64_t> badLengths{0};
  std::atomic<uint32_t> lastValue{0};  // newest signal value delivered (0: none yet)
  uint32_t blockBytes = 0;

  LoopbackDataCallback Callback() {
    return [this](char* data, int length, int64_t, int64_t) -> long {
      if (length <= 0 || static_cast<uint32_t>(length) != blockBytes) {
        badLengths.fetch_add(1, std::memory_order_relaxed);
      }
      const auto* pcm = reinterpret_cast<const int16_t*>(data);
      const int count = length / (2 * kChannels);
      uint32_t last = lastValue.load(std::memory_order_relaxed);
      uint64_t silent = 0;
      for (int i = 0; i < count; ++i) {
        const uint32_t value = static_cast<uint16_t>(pcm[2 * i]) |
                               (static_cast<uint32_t>(static_cast<uint16_t>(pcm[2 * i + 1])) << 16);
        if (value == 0) {
          ++silent;
          continue;
        }
        if (last != 0 && value != last + 1) {
          discontinuities.fetch_add(1, std::memory_order_relaxed);
          if (value > last) {
            lostFrames.fetch_add(value - last - 1, std::memory_order_relaxed);
          } else {
            backwardFrames.fetch_add(1, std::memory_order_relaxed);
          }
        }
        last = value;
      }
      lastValue.store(last, std::memory_order_relaxed);
      silentFrames.fetch_add(silent, std::memory_order_relaxed);
      frames.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
      blocks.fetch_add(1, std::memory_order_relaxed);
      return 0;
    };
  }
};

bool Check(const char* call, long result) {
  if (result != kCaptureOk) {
    std::fprintf(stderr, "soak_bench: %s failed: %ld\n", call, result);
    return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: soak_bench [sim|pulse] [seconds] [report every N seconds]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string backend = argc > 1 ? argv[1] : "sim";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 600;
  const double every = argc > 3 ? std::atof(argv[3]) : 60;
  if ((backend != "sim" && backend != "pulse") || seconds <= 0 || every <= 0) {
    return Usage();
  }
  if (backend == "sim") {
    platform::InstallAudioBackend(sim::CreateSimBackend());
  } else {
    std::string error;
    if (!platform::SelectAudioBackend("pulse", &error)) {
      std::fprintf(stderr, "soak_bench: no sound server: %s\n", error.c_str());
      return 1;
    }
  }

  FrameAudit audit;
  CountingRenderer renderer;
  SonavelInterface capture;
  char name[128] = {};
  char id[128] = {};
  uint32_t rate = 0;
  int channels = 0;
  int deliveredRate = 0;
  bool ok = Check("Init", capture.Init()) &&
            Check("LoopbackDeviceName", capture.LoopbackDeviceName(0, name, id));
  if (ok && !renderer.Open(id, &rate)) {
    std::fprintf(stderr, "soak_bench: cannot play on %s\n", id);
    ok = false;
  }
  audit.blockBytes = rate / 100 * 2 * kChannels;
  ok = ok && Check("RegisterDataCallBackFun", capture.RegisterDataCallBackFun(audit.Callback())) &&
       Check("SetLoopbackDevice", capture.SetLoopbackDevice(0)) &&
       Check("GetLoopBackChannels", capture.GetLoopBackChannels(channels)) &&
       Check("GetLoopBackSampleRate", capture.GetLoopBackSampleRate(deliveredRate));
  // 0 asks for the device's own format, which the render stream uses too.
  if (ok && ((channels != 0 && channels != kChannels) ||
             (deliveredRate != 0 && static_cast<uint32_t>(deliveredRate) != rate))) {
    std::fprintf(stderr, "soak_bench: the device delivers %d Hz %d channels, not %u Hz stereo\n",
                 deliveredRate, channels, rate);
    ok = false;
  }
  ok = ok && Check("StartLoopback", capture.StartLoopback());
  if (!ok) {
    return 1;
  }
  std::printf("Sonavel soak on the %s backend: %s (%s), %u Hz stereo as delivered, %.0f s\n",
              backend.c_str(), name, id, rate, seconds);
  std::printf("%8s %10s %12s %9s %9s %8s %9s %8s %7s %5s\n", "time s", "blocks", "frames", "lost",
              "silent", "lag ms", "rate Hz", "RSS kB", "threads", "fds");
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // A server's idle sink takes up to a couple of seconds to settle on the stream's latency; the
  // lag and the rate are measured from the end of the warm-up. Every frame is checked throughout.
  const double warmUp = std::min(5.0, seconds / 4);
  std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
  const auto measured = Clock::now();
  const int64_t startPosition = renderer.DevicePosition();
  double minLagMs = 1e9;
  double maxLagMs = -1e9;
  ProcessSample first;
  ProcessSample last;
  long maxRss = 0;
  long minThreads = 1 << 30, maxThreads = 0, minFds = 1 << 30, maxFds = 0;
  for (int report = 1;; ++report) {
    const auto due =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    std::min(std::max(report * every, warmUp), seconds)));
    // Lag sampled every 100 ms: the device position against the newest frame delivered.
    while (Clock::now() < due) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint32_t value = audit.lastValue.load(std::memory_order_relaxed);
      const int64_t position = renderer.DevicePosition();
      if (value != 0 && position >= 0) {
        const double lagMs = 1000.0 * static_cast<double>(position - value) / rate;
        minLagMs = std::min(minLagMs, lagMs);
        maxLagMs = std::max(maxLagMs, lagMs);
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcessSample now = SampleProcess();
    if (report == 1) {
      first = now;
    }
    last = now;
    maxRss = std::max(maxRss, now.rssKb);
    minThreads = std::min(minThreads, now.threads);
    maxThreads = std::max(maxThreads, now.threads);
    minFds = std::min(minFds, now.fds);
    maxFds = std::max(maxFds, now.fds);
    const int64_t position = renderer.DevicePosition();
    const uint32_t value = audit.lastValue.load();
    std::printf("%8.0f %10" PRIu64 " %12" PRIu64 " %9" PRIu64 " %9" PRIu64
                " %8.1f %9.1f %8ld %7ld %5ld\n",
                elapsed, audit.blocks.load(), audit.frames.load(), audit.lostFrames.load(),
                audit.silentFrames.load(), 1000.0 * static_cast<double>(position - value) / rate,
                static_cast<double>(position - startPosition) /
                    std::chrono::duration<double>(Clock::now() - measured).count(),
                now.rssKb, now.threads, now.fds);
    std::fflush(stdout);
    if (elapsed >= seconds || renderer.Failed()) {
      break;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double measuredSeconds = std::chrono::duration<double>(Clock::now() - measured).count();
  const int64_t endPosition = renderer.DevicePosition();
  // The library's own account of the capture, next to the bench's.
  LoopbackStatus status{};
  LoopbackCounters counters{};
  const bool accounted = capture.GetLoopbackStatus(status) == kCaptureOk &&
                         capture.GetLoopbackCounters(counters) == kCaptureOk;
  const long stopResult = capture.StopLoopback();
  capture.UnInit();
  const bool renderFailed = renderer.Failed();
  renderer.Close();

  const uint64_t lost = audit.lostFrames.load();
  const uint64_t backward = audit.backwardFrames.load();
  const double lagSpreadMs = maxLagMs - minLagMs;
  const long rssGrowthKb = last.rssKb - first.rssKb;
  std::printf("\nsummary after %.0f s:\n", elapsed);
  std::printf("  delivered %" PRIu64 " blocks, %" PRIu64 " frames (%.1f frames/s)\n",
              audit.blocks.load(), audit.frames.load(), audit.frames.load() / elapsed);
  std::printf("  after the %.0f s warm-up the device played %" PRId64
              " frames in %.1f s (%.2f frames/s by the wall clock)\n",
              warmUp, endPosition - startPosition, measuredSeconds,
              (endPosition - startPosition) / measuredSeconds);
  std::printf("  lost %" PRIu64 " frames in %" PRIu64 " discontinuities, %" PRIu64
              " repeated or reordered, %" PRIu64 " silent frames (render underruns), %" PRIu64
              " blocks of a wrong length\n",
              lost, audit.discontinuities.load(), backward, audit.silentFrames.load(),
              audit.badLengths.load());
  std::printf("  the library's counters: %" PRIu64 " blocks delivered, %" PRIu64
              " frames dropped by the device, %" PRIu64
              " dropped because the host was slow; state %ld (1: capturing)\n",
              counters.blocksDelivered, counters.framesDroppedByDevice,
              counters.framesDroppedHostTooSlow, status.state);
  std::printf("  lag, device position to newest delivered frame: %.1f..%.1f ms (spread %.1f ms)\n",
              minLagMs, maxLagMs, lagSpreadMs);
  std::printf("  RSS %ld kB at the first report, %ld kB at the last (%+ld kB), max %ld kB\n",
              first.rssKb, last.rssKb, rssGrowthKb, maxRss);
  std::printf("  threads %ld..%ld, file descriptors %ld..%ld\n", minThreads, maxThreads, minFds,
              maxFds);
  // Held: nothing lost or reordered, the lag within 100 ms of itself over the run, resources flat
  // (RSS within 1 MB of the first report: allocator noise, not a per-block leak).
  const bool held = stopResult == kCaptureOk && !renderFailed && lost == 0 && backward == 0 &&
                    accounted && status.state == kLoopbackCapturing &&
                    counters.framesDroppedByDevice == 0 && counters.framesDroppedHostTooSlow == 0 &&
                    audit.badLengths.load() == 0 && lagSpreadMs < 100 && rssGrowthKb < 1024 &&
                    minThreads == maxThreads && minFds == maxFds;
  std::printf("  %s\n", held ? "HELD" : "FAILED");
  platform::InstallAudioBackend(nullptr);
  return held ? 0 : 1;
}
