#include "sonavel-capture/capture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sonavel/sonavel.h>

#include "sonavel-capture/app_list.h"
#include "sonavel-capture/capture_monitor.h"
#include "sonavel-capture/device_list.h"
#include "sonavel-capture/level_meter.h"
#include "sonavel-capture/result_names.h"
#include "sonavel-capture/wav_writer.h"

namespace sonavel_capture {
namespace {

// Room for 2^21 samples: 21 s of 48 kHz stereo, far more than the main thread ever lags.
constexpr size_t kRingSamples = size_t{1} << 21;
// The ring holds seconds, so the main thread wakes at the progress line's rate, not per block:
// a capture's process then wakes as little as the capture itself needs.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Without a progress line nothing needs the main thread that often: it only writes the file.
constexpr auto kQuietPollInterval = std::chrono::milliseconds(250);
constexpr int64_t kProgressIntervalNs = 100'000'000;
// After the requested time, wait this long for the frames still on their way.
constexpr int64_t kDrainGraceNs = 500'000'000;
// How long to wait for the first block at least: some sound servers take a second or two.
constexpr int64_t kFirstBlockWaitNs = 3'000'000'000;
// A first block later than this is worth a line in the summary.
constexpr int64_t kLateStartNs = 200'000'000;
constexpr int kBarWidth = 30;

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int /*signal*/) {
  stopRequested = 1;
}

void InstallStopHandlers() {
#ifdef _WIN32
  // The C runtime resets a handler to the default before it runs: a second Ctrl-C ends the
  // process at once, should the stop itself hang.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#else
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // A second Ctrl-C ends the process at once, should the stop itself hang.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

struct Format {
  int rate = 0;
  int channels = 0;
  bool Known() const { return rate > 0 && channels > 0; }
};

// Moves what the callback captured into the file and the meters, up to the frame target.
class Drain {
 public:
  Drain(CaptureMonitor* monitor, WavWriter* wav) : monitor_(monitor), wav_(wav) {
    scratch_.resize(1 << 16);
  }

  // seconds 0: no end.
  void SetFormat(Format format, double seconds) {
    format_ = format;
    targetSamples_ = seconds == 0 ? std::numeric_limits<uint64_t>::max()
                                  : static_cast<uint64_t>(std::llround(seconds * format.rate)) *
                                        static_cast<uint64_t>(format.channels);
    wav_->SetFormat(static_cast<uint32_t>(format.rate), static_cast<uint16_t>(format.channels));
  }

  // False when the file cannot take more.
  bool Run(std::string* error) {
    for (;;) {
      const size_t count = monitor_->Read(scratch_.data(), scratch_.size());
      if (count == 0) {
        return true;
      }
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(count, targetSamples_ - written_));
      if (keep > 0) {
        if (!wav_->Write(scratch_.data(), keep, error)) {
          return false;
        }
        written_ += keep;
        // Metered once; the progress line's window and the summary's total both take it.
        LevelMeter chunk;
        chunk.Add(scratch_.data(), keep);
        window_.Merge(chunk);
        total_.Merge(chunk);
      }
    }
  }

  bool Done() const { return format_.Known() && written_ >= targetSamples_; }
  uint64_t Frames() const { return format_.Known() ? written_ / format_.channels : 0; }
  LevelMeter& Window() { return window_; }
  const LevelMeter& Total() const { return total_; }

 private:
  CaptureMonitor* monitor_;
  WavWriter* wav_;
  std::vector<int16_t> scratch_;
  Format format_;
  uint64_t targetSamples_ = 0;
  uint64_t written_ = 0;
  LevelMeter window_;
  LevelMeter total_;
};

void PrintProgress(double elapsed, double seconds, LevelMeter* window) {
  const double peak = window->PeakDbfs();
  char total[32] = " (Ctrl-C ends)";
  if (seconds > 0) {
    std::snprintf(total, sizeof(total), " / %.1f s", seconds);
  }
  std::fprintf(stderr, "\r%7.1f s%s  peak %10s  RMS %10s  [%s]", elapsed, total,
               FormatDbfs(peak).c_str(), FormatDbfs(window->RmsDbfs()).c_str(),
               LevelBar(peak, kBarWidth).c_str());
  std::fflush(stderr);
  window->Reset();
}

// The device's clock, the continuous time line and the block timestamps, for the summary.
struct ClockSummary {
  LoopbackClockStatus status;
  bool continuous = false;
  bool timestamps = false;
  int64_t firstBlockTime = 0;  // the first block's capture time (100 ns), 0: none yet
  int64_t startTime = 0;       // the performance counter's time at StartLoopback
  bool positionsGapFree = true;
};

// Checks the callback's positions as they come (the capture thread only): each block's
// position is the frames of the blocks before it, whatever the frame's size.
class TimestampCheck {
 public:
  void OnBlock(int length, int64_t time, int64_t position) {
    if (blocks_++ == 0) {
      firstTime_.store(time, std::memory_order_relaxed);
    } else if (bytesPerFrame_ == 0 && position > 0 && bytesBefore_ % position == 0) {
      bytesPerFrame_ = bytesBefore_ / position;  // learnt from the second block
    }
    const int64_t expected = bytesPerFrame_ == 0 ? 0 : bytesBefore_ / bytesPerFrame_;
    if (position != expected || (blocks_ > 1 && bytesPerFrame_ != 2 && bytesPerFrame_ != 4)) {
      gapFree_.store(false, std::memory_order_relaxed);
    }
    bytesBefore_ += length;
  }
  int64_t FirstTime() const { return firstTime_.load(std::memory_order_relaxed); }
  bool GapFree() const { return gapFree_.load(std::memory_order_relaxed); }

 private:
  uint64_t blocks_ = 0;
  int64_t bytesBefore_ = 0;
  int64_t bytesPerFrame_ = 0;
  std::atomic<int64_t> firstTime_{0};
  std::atomic<bool> gapFree_{true};
};

int64_t PerformanceCounter100ns() {
  // The library's timestamps count in the performance counter's units scaled to 100 ns: on
  // Linux the monotonic clock.
  return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PrintClockSummary(const ClockSummary& clock) {
  if (clock.status.measuredSeconds > 0) {
    std::printf("  clock   device %+.1f ppm against the system clock (over %.1f s of sound)\n",
                clock.status.driftPpm, clock.status.measuredSeconds);
  }
  if (clock.continuous) {
    std::printf("  silence %.3f s added where the device sent nothing (continuous time line)\n",
                clock.status.silenceAddedSeconds);
  }
  if (clock.timestamps && clock.firstBlockTime != 0) {
    std::printf(
        "  times   first block's first frame captured %+.1f ms from the start; positions %s\n",
        static_cast<double>(clock.firstBlockTime - clock.startTime) / 1e4,
        clock.positionsGapFree ? "without a gap" : "WITH GAPS");
  }
}

void PrintSummary(const std::string& outName, const std::string& backendName, int deviceIndex,
                  const DeviceName& device, Format format, const Drain& drain,
                  const CaptureStats& stats, int64_t startNs, uint64_t trailingGap,
                  bool stoppedEarly, const ClockSummary& clock) {
  const uint64_t frames = drain.Frames();
  const uint64_t blockFrames = static_cast<uint64_t>(format.rate) / 100;
  const uint64_t blocks = blockFrames == 0 ? 0 : (frames + blockFrames - 1) / blockFrames;
  std::printf("captured device %d \"%s\" (backend: %s) into %s%s\n", deviceIndex,
              device.name.c_str(), backendName.c_str(), outName.c_str(),
              stoppedEarly ? " (stopped early)" : "");
  std::printf("  format  %d Hz, %d channel%s, 16-bit PCM\n", format.rate, format.channels,
              format.channels == 1 ? "" : "s");
  std::printf("  length  %.3f s: %llu frames in %llu blocks of 10 ms\n",
              format.rate > 0 ? static_cast<double>(frames) / format.rate : 0.0,
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(blocks));
  if (stats.blocks > 0 && stats.firstBlockNs - startNs > kLateStartNs) {
    std::printf("  start   the first block came %.2f s after the capture started\n",
                static_cast<double>(stats.firstBlockNs - startNs) * 1e-9);
  }
  std::printf("  level   peak %s, RMS %s\n", FormatDbfs(drain.Total().PeakDbfs()).c_str(),
              FormatDbfs(drain.Total().RmsDbfs()).c_str());

  // Frames the stream should have delivered between its first and last block, by the clock.
  std::string shortfall;
  if (stats.blocks > 1 && blockFrames > 0) {
    const double span = static_cast<double>(stats.lastBlockNs - stats.firstBlockNs) * 1e-9;
    const double expected = span * format.rate + static_cast<double>(blockFrames);
    const double delivered = static_cast<double>(stats.bytes) / (2.0 * format.channels);
    const double missing = expected - delivered;
    if (missing > std::max(2.0 * static_cast<double>(blockFrames), expected / 1000)) {
      char text[96];
      std::snprintf(text, sizeof(text), "; %.0f frames (%.0f ms) short of the elapsed time",
                    missing, missing * 1000 / format.rate);
      shortfall = text;
    }
  }
  const uint64_t gaps = stats.gaps + trailingGap;
  if (gaps == 0 && shortfall.empty()) {
    std::printf("  gaps    none\n");
  } else {
    std::printf("  gaps    %llu (longest block interval %.0f ms)%s\n",
                static_cast<unsigned long long>(gaps),
                static_cast<double>(stats.longestIntervalNs) * 1e-6, shortfall.c_str());
  }
  if (stats.droppedBlocks > 0) {
    std::printf("  dropped %llu blocks: the file could not be written fast enough\n",
                static_cast<unsigned long long>(stats.droppedBlocks));
  }
  PrintClockSummary(clock);
}

}  // namespace

int RunCapture(const Options& options, const std::string& backendName, int audioFd) {
  // Ctrl-C from here on ends the capture with a complete file.
  InstallStopHandlers();
  // Declared before the facade so that it outlives every callback.
  CaptureMonitor monitor(kRingSamples);
  SonavelInterface capture;

  long result = capture.Init();
  if (result != kCaptureOk) {
    ReportFailure("Init", result);
    return 1;
  }
  const std::vector<DeviceName> devices = LookUpDevices(capture);
  int deviceIndex = 0;
  std::string error;
  int applicationIndex = -1;
  std::string applicationText;
  if (!options.app.empty()) {
    const std::vector<ApplicationName> applications = LookUpApplications(capture);
    if (!ResolveApplication(options.app, applications, &applicationIndex, &error)) {
      std::fprintf(stderr, "sonavel-capture: %s\n", error.c_str());
      return 1;
    }
    const ApplicationName& application = applications[static_cast<size_t>(applicationIndex)];
    deviceIndex = application.deviceIndex;
    applicationText =
        "\"" + application.name + "\" (pid " + std::to_string(application.processId) + ")";
  } else if (!ResolveDevice(options.device, devices, DefaultDeviceIndex(capture), &deviceIndex,
                            &error)) {
    std::fprintf(stderr, "sonavel-capture: %s\n", error.c_str());
    return 1;
  }
  if (deviceIndex < 0 || static_cast<size_t>(deviceIndex) >= devices.size()) {
    std::fprintf(stderr, "sonavel-capture: the device list changed; try again\n");
    return 1;
  }
  if (options.rate != 0 && (result = capture.SetLoopBackSampleRate(options.rate)) != kCaptureOk) {
    ReportFailure("SetLoopBackSampleRate(" + std::to_string(options.rate) + ")", result);
    return 1;
  }
  if (options.channels != 0 &&
      (result = capture.SetLoopBackChannels(options.channels)) != kCaptureOk) {
    ReportFailure("SetLoopBackChannels(" + std::to_string(options.channels) + ")", result);
    return 1;
  }
  const bool soxr = options.converter == "soxr";
  if (options.continuous || options.timestamps || applicationIndex >= 0 || options.latencyMs != 0 ||
      soxr) {
    CaptureOptions captureOptions;
    captureOptions.continuousTimeline = options.continuous ? 1 : 0;
    captureOptions.timestamps = options.timestamps ? 1 : 0;
    captureOptions.applicationEnd =
        options.appEndPauses ? kApplicationEndPauses : kApplicationEndStops;
    captureOptions.latencyMs = static_cast<uint32_t>(options.latencyMs);
    captureOptions.converter = soxr ? kConverterSoxr : kConverterSincFastest;
    if ((result = capture.SetCaptureOptions(captureOptions)) != kCaptureOk) {
      ReportFailure("SetCaptureOptions", result);
      return 1;
    }
  }
  TimestampCheck timestampCheck;
  capture.RegisterDataCallBackFun(
      [&monitor, &timestampCheck](char* data, int length, int64_t time, int64_t position) -> long {
        monitor.OnBlock(data, length, CaptureMonitor::NowNs());
        timestampCheck.OnBlock(length, time, position);
        return 0;
      });
  if (applicationIndex >= 0) {
    result = capture.SetLoopbackApplication(applicationIndex);
    if (result != kCaptureOk) {
      ReportFailure("SetLoopbackApplication(" + std::to_string(applicationIndex) + ")", result,
                    result == kCaptureInitLoopbackFailed ? " (has it stopped playing?)" : "");
      return 1;
    }
    std::fprintf(stderr, "sonavel-capture: capturing application %s on device %d\n",
                 applicationText.c_str(), deviceIndex);
  } else {
    result = capture.SetLoopbackDevice(deviceIndex);
    if (result != kCaptureOk) {
      ReportFailure("SetLoopbackDevice(" + std::to_string(deviceIndex) + ")", result);
      return 1;
    }
  }
  const DeviceName device = devices[static_cast<size_t>(deviceIndex)];

  WavWriter wav;
  const WavWriter::Container container =
      options.raw ? WavWriter::Container::kRaw : WavWriter::Container::kWav;
  const std::string outName = audioFd >= 0 ? "standard output" : options.out;
  const bool opened = audioFd >= 0 ? wav.OpenStream(audioFd, outName, container, &error)
                                   : wav.Open(options.out, container, &error);
  if (!opened) {
    std::fprintf(stderr, "sonavel-capture: %s\n", error.c_str());
    return 1;
  }
  Drain drain(&monitor, &wav);
  Format format;
  format.rate = options.rate;
  format.channels = options.channels;
  if (format.Known()) {
    wav.SetFormat(static_cast<uint32_t>(format.rate), static_cast<uint16_t>(format.channels));
  }

  const bool showProgress = !options.quiet && isatty(STDERR_FILENO);
  ClockSummary clock;
  clock.continuous = options.continuous;
  clock.timestamps = options.timestamps;
  clock.startTime = PerformanceCounter100ns();
  result = capture.StartLoopback();
  if (result != kCaptureOk) {
    ReportFailure("StartLoopback", result);
    wav.Close(&error);
    if (audioFd < 0) {
      std::remove(options.out.c_str());
    }
    return 1;
  }
  // The time counts from the first block: some sound servers take a while to deliver it. A
  // stream that delivers nothing for the whole time (or 3 s), or stalls, ends the capture.
  const int64_t start = CaptureMonitor::NowNs();
  // Until interrupted: no deadline at all.
  const int64_t duration = options.UntilInterrupted() ? std::numeric_limits<int64_t>::max() / 2
                                                      : static_cast<int64_t>(options.seconds * 1e9);
  int64_t deadline = start + std::max(duration, kFirstBlockWaitNs);
  int64_t nextProgress = start;
  bool formatKnown = false;
  bool writeFailed = false;
  while (stopRequested == 0 && !drain.Done()) {
    const int64_t now = CaptureMonitor::NowNs();
    if (now >= deadline) {
      break;
    }
    if (applicationIndex >= 0) {
      LoopbackStatus status{};
      if (capture.GetLoopbackStatus(status) == kCaptureOk &&
          status.state == kLoopbackApplicationEnded) {
        break;
      }
    }
    if (!formatKnown && monitor.Snapshot().blocks > 0) {
      // The facade reports the delivered format once the first block has arrived.
      capture.GetLoopBackSampleRate(format.rate);
      capture.GetLoopBackChannels(format.channels);
      formatKnown = format.Known();
      if (formatKnown) {
        drain.SetFormat(format, options.seconds);
        deadline = monitor.Snapshot().firstBlockNs + duration + kDrainGraceNs;
      }
    }
    if (formatKnown && !drain.Run(&error)) {
      writeFailed = true;
      break;
    }
    if (showProgress && now >= nextProgress) {
      PrintProgress(static_cast<double>(now - start) * 1e-9, options.seconds, &drain.Window());
      nextProgress += kProgressIntervalNs;
    }
    std::this_thread::sleep_for(showProgress ? kPollInterval : kQuietPollInterval);
  }
  const bool stoppedEarly = stopRequested != 0;
  const long stopResult = capture.StopLoopback();
  LoopbackStatus endStatus{kLoopbackStopped, 0};
  capture.GetLoopbackStatus(endStatus);
  capture.GetLoopbackClockStatus(clock.status);
  capture.UnInit();  // no callback after this
  clock.firstBlockTime = timestampCheck.FirstTime();
  clock.positionsGapFree = timestampCheck.GapFree();
  const CaptureStats stats = monitor.Snapshot();
  if (formatKnown && !writeFailed && !drain.Run(&error)) {
    writeFailed = true;
  }
  if (showProgress) {
    std::fputc('\n', stderr);
  }
  const uint64_t trailingGap = stats.blocks > 0 && !drain.Done() && !stoppedEarly &&
                                       CaptureMonitor::NowNs() - stats.lastBlockNs > kGapThresholdNs
                                   ? 1
                                   : 0;

  if (!formatKnown) {
    // Nothing arrived: still leave a valid (empty) file, in the format asked for if any.
    format.rate = format.rate > 0 ? format.rate : 48000;
    format.channels = format.channels > 0 ? format.channels : 2;
    wav.SetFormat(static_cast<uint32_t>(format.rate), static_cast<uint16_t>(format.channels));
  }
  // After a failed write, Close says what became of the file in the same line.
  std::string closeError;
  if (!wav.Close(&closeError)) {
    std::fprintf(stderr, "sonavel-capture: %s\n", closeError.c_str());
    return 1;
  }
  if (writeFailed) {
    std::fprintf(stderr, "sonavel-capture: %s\n", error.c_str());
    return 1;
  }
  if (stopResult != kCaptureOk) {
    ReportFailure("StopLoopback", stopResult);
    return 1;
  }
  if (endStatus.state == kLoopbackDeviceLost || endStatus.state == kLoopbackFailed) {
    // The capture ended by itself before its time: say why, after what was captured.
    if (stats.blocks > 0) {
      PrintSummary(outName, backendName, deviceIndex, device, format, drain, stats, start,
                   trailingGap, stoppedEarly, clock);
    }
    std::fprintf(
        stderr, "sonavel-capture: the capture ended early: %s (platform result 0x%08lX)\n",
        endStatus.state == kLoopbackDeviceLost ? "the device was lost" : "the audio system failed",
        static_cast<unsigned long>(endStatus.lastPlatformResult) & 0xFFFFFFFFul);
    return 1;
  }
  if (endStatus.state == kLoopbackApplicationEnded) {
    // It ended as it was asked to: the application stopped playing.
    if (stats.blocks > 0) {
      PrintSummary(outName, backendName, deviceIndex, device, format, drain, stats, start,
                   trailingGap, stoppedEarly, clock);
    }
    std::fprintf(stderr, "sonavel-capture: the application %s stopped playing; capture ended\n",
                 applicationText.c_str());
    return 0;
  }
  if (stats.blocks == 0) {
    std::fprintf(stderr,
                 "sonavel-capture: warning: no audio arrived from device %d \"%s\" (is anything "
                 "playing?); %s is empty\n",
                 deviceIndex, device.name.c_str(), outName.c_str());
    return 0;
  }
  PrintSummary(outName, backendName, deviceIndex, device, format, drain, stats, start, trailingGap,
               stoppedEarly, clock);
  return 0;
}

}  // namespace sonavel_capture
