// Playout delay of the waveform device on the simulated engine, through the audio device
// module as a host uses it. Prints its figures; run by hand:
//   build/bench/wave_playout_bench [seconds, default 30]
//
// The module plays a counting signal (frame n carries n + 1) on the speakers. The transport
// notes when it was asked for each block and the block's first count; a loopback client of the
// bench's own on the speakers notes when the engine mixed each packet (its performance-counter
// position). The playout delay of a block is the time from NeedMorePlayData to the mix of its
// first frame. Underruns are the output's dry spells after the start-up second; the audio
// thread's CPU comes from the scheduler (/proc/self/task/<tid>/schedstat).
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "platform/wave/wave_testing.h"
#include "system/safe_release.h"

#include "bench_threads.h"

namespace {

namespace platform = sonavel::platform;
namespace sim = sonavel::platform::sim;

constexpr uint32_t kRate = 48000;
// Performance-counter times are handled in 100 ns units, ten million to the second.
constexpr int64_t kUnitsPerSecond = 10'000'000;

// The reading is used unscaled, as 100 ns units, so that it can be subtracted directly from the
// packets' positions.
int64_t Now() {
  platform::LARGE_INTEGER now{};
  platform::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

// Puts the count back together from its low half on the left and its high half on the right: 70000
// is stored as 4464 and 1. The casts to uint16_t stop sign extension, since a low half of 40000 is
// stored as -25536. Silence reads as 0, which is why the signal starts at 1.
uint32_t CountAt(const int16_t* stereo, size_t frame) {
  return static_cast<uint16_t>(stereo[2 * frame]) |
         (static_cast<uint32_t>(static_cast<uint16_t>(stereo[2 * frame + 1])) << 16);
}

using sonavel::bench::ThreadCpuNs;

// The thread whose name starts with `prefix`, by its id; 0 when none.
long FindThread(const std::string& prefix) {
  return sonavel::bench::FindThread([&prefix](long, const std::string& name) {
    return name.compare(0, prefix.size(), prefix) == 0;
  });
}

// The playout side fills the two vectors while main follows through the block counter. They get
// their full size up front, so the callback never allocates and main never meets a moving buffer.
class CountingTransport : public sonavel::AudioTransport {
 public:
  explicit CountingTransport(size_t capacity) : requestedAt(capacity), firstCount(capacity) {}

  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t, uint8_t channels, uint32_t,
                           void* destination, uint32_t& samplesOut) override {
    const size_t index = blocks.load(std::memory_order_relaxed);
    // Past the capacity a block is no longer noted, but the signal goes on counting.
    if (index < requestedAt.size()) {
      // Taken before the samples are written, so the delay includes the time spent filling the
      // block.
      requestedAt[index] = Now();
      firstCount[index] = next_ + 1;
      // The release store comes after both entries, so a reader that sees the new count also sees
      // them.
      blocks.store(index + 1, std::memory_order_release);
    }
    auto* out = static_cast<int16_t*>(destination);
    // The count runs on across calls, which makes each frame identifiable. At 48 kHz, 32 bits last
    // about 24.8 hours before they wrap.
    for (uint32_t i = 0; i < sampleCount; ++i, ++next_) {
      const uint32_t value = next_ + 1;
      out[i * channels] = static_cast<int16_t>(value & 0xFFFF);
      if (channels == 2) {
        out[i * channels + 1] = static_cast<int16_t>(value >> 16);
      }
    }
    samplesOut = sampleCount;
    return 0;
  }
  int32_t OnRecordedData(const void*, uint32_t, uint8_t, uint8_t, uint32_t, uint32_t, int32_t,
                         uint32_t, bool, uint32_t&) override {
    return 0;
  }

  std::vector<int64_t> requestedAt;
  std::vector<uint32_t> firstCount;
  std::atomic<size_t> blocks{0};

 private:
  uint32_t next_ = 0;
};

// A loopback client on the speakers that notes when each packet was mixed.
class MixObserver {
 public:
  // firstCount is 0 when the packet begins with silence; startsAt is in 100 ns units.
  struct Packet {
    uint32_t firstCount;
    uint32_t frames;
    int64_t startsAt;
  };
  // Also covers main's early return: destroying a std::thread that is still joinable would
  // terminate the program.
  ~MixObserver() { Close(); }

  bool Open(const char* endpointId) {
    // Widens the id char by char, which is right only for ASCII ids.
    client_ = sonavel::bench::ActivateClient(
        std::wstring(endpointId, endpointId + std::char_traits<char>::length(endpointId)));
    bool ok = client_ != nullptr;
    // 16-bit stereo at 4 bytes per frame, the layout CountAt reads.
    platform::WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, kRate, kRate * 4, 4, 16, 0};
    ok = ok &&
         client_->Initialize(platform::AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                             &format, nullptr) >= 0 &&
         client_->GetService(platform::IID_IAudioCaptureClient,
                             reinterpret_cast<void**>(&capture_)) >= 0 &&
         client_->Start() >= 0;
    if (ok) {
      // Reserved so that Poll rarely has to reallocate: at 100 packets a second this lasts 2000
      // seconds.
      packets_.reserve(200000);
      thread_ = std::thread([this] { Poll(); });
    }
    return ok;
  }

  void Close() {
    // The thread is joined before anything is released, because Poll uses the capture client until
    // it sees the flag.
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

  // Poll appends without a lock, so read this only after Close.
  const std::vector<Packet>& Packets() const { return packets_; }

 private:
  // Empties the queue, then sleeps 2 ms. Polling late does not distort the figures, since each
  // packet brings its own mix time.
  void Poll() {
    while (!stop_) {
      platform::UINT32 frames = 0;
      while (capture_->GetNextPacketSize(&frames) >= 0 && frames > 0) {
        platform::BYTE* data = nullptr;
        platform::DWORD flags = 0;
        platform::UINT64 position = 0;
        platform::UINT64 qpc = 0;
        // Compared with S_OK because an empty buffer is reported as a success code too, and then
        // there is no packet to read or release.
        if (capture_->GetBuffer(&data, &frames, &flags, &position, &qpc) != S_OK) {
          break;
        }
        // The count must be read before ReleaseBuffer, after which the data is no longer ours.
        packets_.push_back({CountAt(reinterpret_cast<const int16_t*>(data), 0), frames,
                            static_cast<int64_t>(qpc)});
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

// Sorts its own copy. For 250 values and 0.99 the index is 247; the cap keeps a fraction of 1
// inside the vector.
double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  // Anything below 5, including text that is no number, runs for 5 seconds.
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  platform::InstallAudioBackend(sim::CreateSimBackend());
  sim::Engine().Reset();

  // Room for 200 blocks a second plus 1000: 7000 entries for 30 seconds.
  CountingTransport transport(static_cast<size_t>(seconds) * 200 + 1000);
  sonavel::AudioDeviceModule* module =
      sonavel::CreateAudioDeviceModule(0, sonavel::kWindowsWaveAudio);
  MixObserver observer;
  // The order counts: the observer opens before the playout starts, so that it sees the first
  // packets, and the first failing step skips the rest.
  if (module == nullptr || module->AddRef() <= 0 || module->Init() != 0 ||
      module->RegisterAudioCallback(&transport) != 0 ||
      module->SetPlayoutDevice(uint16_t{0}) != 0 || module->InitPlayout() != 0 ||
      !observer.Open(sim::kSpeakersId) || module->StartPlayout() != 0) {
    std::fprintf(stderr, "wave_playout_bench: could not start the playout\n");
    return 1;
  }
  const long audioThread = FindThread("sonavel_audio");

  // Start-up: the first second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t underrunsAtStart = platform::testing::WaveOutUnderruns();
  const uint64_t silentAtStart = platform::testing::WaveOutSilentFrames();
  const int64_t cpuStart = audioThread == 0 ? -1 : ThreadCpuNs(audioThread);
  const auto wallStart = std::chrono::steady_clock::now();
  const size_t firstMeasuredBlock = transport.blocks.load();
  std::vector<double> thresholds;
  // The start-up second is part of the total, so 30 seconds give 29 readings.
  for (int s = 1; s < seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sonavel::BufferType type;
    uint16_t sizeMs = 0;
    if (module->PlayoutBuffer(type, sizeMs) == 0) {
      thresholds.push_back(sizeMs);
    }
  }
  // Read while the playout still runs, as the thread's entry in /proc goes away with the thread.
  const int64_t cpuEnd = audioThread == 0 ? -1 : ThreadCpuNs(audioThread);
  const double wallNs =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wallStart)
          .count();
  const uint64_t underruns = platform::testing::WaveOutUnderruns() - underrunsAtStart;
  const uint64_t silentFrames = platform::testing::WaveOutSilentFrames() - silentAtStart;
  const size_t lastBlock = transport.blocks.load();

  module->StopPlayout();
  // Joins the polling thread, which makes the packets readable below.
  observer.Close();
  module->RegisterAudioCallback(nullptr);
  module->Terminate();
  module->Release();

  // Each measured block's first frame, in the packets the engine mixed.
  const std::vector<MixObserver::Packet>& packets = observer.Packets();
  std::vector<double> delaysMs;
  size_t packet = 0;
  // Blocks and packets both rise in count, so one forward pass matches them. A packet with
  // firstCount 961 and 480 frames holds counts 961 to 1440, and so a block starting at 1201.
  for (size_t b = firstMeasuredBlock; b < lastBlock; ++b) {
    const uint32_t count = transport.firstCount[b];
    while (packet < packets.size() &&
           !(packets[packet].firstCount != 0 && packets[packet].firstCount <= count &&
             count < packets[packet].firstCount + packets[packet].frames)) {
      // This packet starts beyond the block, so it is kept for the next one; going on would use up
      // all packets on a single missing block.
      if (packets[packet].firstCount > count) {
        break;
      }
      ++packet;
    }
    if (packet >= packets.size() || packets[packet].firstCount > count) {
      continue;  // not found (played over by silence, or after the end)
    }
    // Adds the frame's offset in the packet: count 1201 in a packet from 961 lies 240 frames in,
    // 50000 units or 5 ms.
    const int64_t mixedAt =
        packets[packet].startsAt + (count - packets[packet].firstCount) * kUnitsPerSecond / kRate;
    delaysMs.push_back(static_cast<double>(mixedAt - transport.requestedAt[b]) / 1e4);
  }
  double mean = 0;
  for (double d : delaysMs) {
    mean += d;
  }
  mean = delaysMs.empty() ? 0 : mean / delaysMs.size();
  double threshold = 0;
  for (double t : thresholds) {
    threshold += t;
  }
  threshold = thresholds.empty() ? 0 : threshold / thresholds.size();

  std::printf("waveform playout on the simulated engine, %d s (after a 1 s start-up)\n", seconds);
  std::printf("  blocks measured           : %zu of %zu\n", delaysMs.size(),
              lastBlock - firstMeasuredBlock);
  std::printf("  playout delay mean        : %.1f ms\n", mean);
  std::printf("  playout delay p99         : %.1f ms\n", Percentile(delaysMs, 0.99));
  std::printf("  adapted _playBufDelay     : %.1f ms (mean of the per-second readings)\n",
              threshold);
  std::printf("  underruns after start-up  : %llu (%llu silent frames)\n",
              static_cast<unsigned long long>(underruns),
              static_cast<unsigned long long>(silentFrames));
  if (cpuStart >= 0 && cpuEnd >= 0) {
    // CPU time over wall time, both in ns: 58 ms of CPU in 29 s is 0.2 %.
    std::printf("  audio thread CPU          : %.3f %% of a core\n",
                100.0 * static_cast<double>(cpuEnd - cpuStart) / wallNs);
  } else {
    std::printf("  audio thread CPU          : unknown (thread not found)\n");
  }
  return 0;
}
