// The continuous time line and the drift figure over a long capture with silences, on the
// simulated engine, through the exported facade. Prints its figures; run by hand:
//   build/bench/timeline_bench [seconds, default 600] [clock ppm, default 100] [timeline 1|0]
//
// The speakers' clock runs `ppm` fast against the system's. The programme: 1 s tone bursts
// between silences of 0.5 to 5 s. For each burst, the frame at which it starts in the delivered
// stream is set against the device position at which the engine started playing it (its
// periods so far, times the period's frames): with a continuous time line the two differ by
// the same amount for every burst, however long the capture and its silences. The figure is
// the largest change of that difference over the run (target: at most one block). The lag of
// delivered frames behind the device position, sampled every 100 ms, shows what a host sees
// at any moment. Last, the drift figure against the clock's true rate (target: within 5 ppm).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core_audio/backend.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "sonavel/sonavel.h"

namespace {

namespace platform = sonavel::platform;
namespace sim = sonavel::platform::sim;

constexpr int kBlock = 480;
constexpr const char* kEndpoint = "{0.0.0.00000000}.{timeline-bench}";

// Finds where bursts start in the delivered stream: the first loud frame after 0.3 s of zeros.
class OnsetFinder {
 public:
  OnsetFinder() { onsets_.reserve(4096); }
  long OnBlock(const int16_t* stereo, int frames) {
    for (int i = 0; i < frames; ++i, ++frame_) {
      const int sample = std::abs(stereo[2 * i]);
      if (sample > 2000 && quietFrames_ >= 14400) {
        std::lock_guard<std::mutex> lock(mutex_);
        onsets_.push_back(frame_);
      }
      quietFrames_ = sample == 0 ? quietFrames_ + 1 : 0;
    }
    delivered_.store(frame_, std::memory_order_relaxed);
    return 0;
  }
  int64_t Delivered() const { return delivered_.load(std::memory_order_relaxed); }
  std::vector<int64_t> Onsets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onsets_;
  }

 private:
  int64_t frame_ = 0;
  int64_t quietFrames_ = 1 << 30;
  std::atomic<int64_t> delivered_{0};
  std::mutex mutex_;
  std::vector<int64_t> onsets_;
};

int64_t DeviceFrames() {
  return static_cast<int64_t>(sim::Engine().GetCounters(kEndpoint).ticks) * kBlock;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const double ppm = argc > 2 ? std::atof(argv[2]) : 100.0;
  const bool continuous = argc > 3 ? std::atoi(argv[3]) != 0 : true;

  platform::InstallAudioBackend(platform::sim::CreateSimBackend());
  sim::Engine().Reset();
  sim::Engine().RemoveAllEndpoints();
  sim::EndpointConfig speakers;
  speakers.id = kEndpoint;
  speakers.friendlyName = "Drifting speakers";
  speakers.clockPpm = ppm;
  if (!sim::Engine().AddEndpoint(speakers)) {
    std::fprintf(stderr, "cannot add the endpoint\n");
    return 1;
  }

  OnsetFinder finder;
  SonavelInterface capture;
  CaptureOptions options;
  options.continuousTimeline = continuous ? 1 : 0;
  long result = capture.Init();
  if (result == kCaptureOk)
    result = capture.SetCaptureOptions(options);
  if (result == kCaptureOk)
    result = capture.RegisterDataCallBackFun([&finder](char* data, int length, int64_t, int64_t) {
      return finder.OnBlock(reinterpret_cast<const int16_t*>(data), length / 4);
    });
  if (result == kCaptureOk)
    result = capture.SetLoopbackDevice(0);
  if (result == kCaptureOk)
    result = capture.StartLoopback();
  if (result != kCaptureOk) {
    std::fprintf(stderr, "capture failed: %ld\n", result);
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<int64_t> playedAt;  // device frames when each burst was started
  int64_t lagMin = INT64_MAX, lagMax = INT64_MIN;
  double lagSum = 0;
  int64_t lagSamples = 0;
  uint32_t seed = 12345;
  const auto sampleLagUntil = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t lag = DeviceFrames() - finder.Delivered();
      lagMin = std::min(lagMin, lag);
      lagMax = std::max(lagMax, lag);
      lagSum += static_cast<double>(lag);
      ++lagSamples;
    }
  };
  // The silence before the first sound, then bursts.
  sampleLagUntil(start + std::chrono::milliseconds(1500));
  while (Clock::now() + std::chrono::seconds(2) < end) {
    const int64_t before = DeviceFrames();
    const sim::PlayerHandle player = sim::Engine().Play(kEndpoint, sim::Tone(1000, 0.5));
    const int64_t after = DeviceFrames();
    playedAt.push_back((before + after) / 2);
    sampleLagUntil(Clock::now() + std::chrono::seconds(1));
    sim::Engine().Stop(player);
    seed = seed * 1103515245u + 12345u;
    const int silenceMs = 500 + static_cast<int>((seed >> 8) % 4500);
    sampleLagUntil(std::min(end, Clock::now() + std::chrono::milliseconds(silenceMs)));
  }
  sampleLagUntil(end);

  LoopbackClockStatus clock;
  capture.GetLoopbackClockStatus(clock);
  capture.StopLoopback();
  capture.UnInit();

  const std::vector<int64_t> onsets = finder.Onsets();
  const size_t bursts = std::min(onsets.size(), playedAt.size());
  double offsetMin = 1e18, offsetMax = -1e18;
  for (size_t k = 0; k < bursts; ++k) {
    const double offset = static_cast<double>(onsets[k] - playedAt[k]);
    offsetMin = std::min(offsetMin, offset);
    offsetMax = std::max(offsetMax, offset);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("timeline_bench: %.0f s, device clock %+.1f ppm, continuous time line %s\n", elapsed,
              ppm, continuous ? "on" : "off");
  std::printf("  bursts: %zu played, %zu found\n", playedAt.size(), onsets.size());
  if (bursts > 0) {
    std::printf(
        "  burst start in the stream minus device position: %.0f .. %.0f frames "
        "(spread %.0f frames = %.1f blocks)\n",
        offsetMin, offsetMax, offsetMax - offsetMin, (offsetMax - offsetMin) / kBlock);
  }
  std::printf(
      "  lag of delivered frames behind the device, every 100 ms: min %lld, mean %.0f, "
      "max %lld frames (%.1f .. %.1f ms)\n",
      static_cast<long long>(lagMin), lagSamples > 0 ? lagSum / lagSamples : 0.0,
      static_cast<long long>(lagMax), lagMin / 48.0, lagMax / 48.0);
  std::printf(
      "  drift figure: %+.2f ppm over %.0f s of sound (true %+.1f, error %.2f ppm); "
      "%.1f s of silence added\n",
      clock.driftPpm, clock.measuredSeconds, ppm, std::fabs(clock.driftPpm - ppm),
      clock.silenceAddedSeconds);
  return 0;
}
