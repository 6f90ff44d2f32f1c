/*
 * Records a microphone through the audio device module into a WAV file. The module hands blocks to
 * MicTransport, which puts them into a ring; the loop in RunMicCapture empties the ring into the
 * WavWriter about every 20 ms until a signal, the requested length, a write error or a stall ends
 * it. Once the module exists, setup problems collect in one failure string and the same teardown
 * runs whether or not recording began. BuildSimulatedRoom is separate and only sets up the
 * simulated engine.
 */
#include "sonavel-capture/mic_capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "platform/core_audio/core_audio.h"
#ifndef _WIN32
#include "platform/sim/sim_engine.h"
#include "platform/sim/sim_room.h"
#endif
#include "sonavel-capture/sample_ring.h"
#include "sonavel-capture/wav_writer.h"

namespace sonavel_capture {
namespace {

// A handler may write this type without a data race with the code it interrupts. The handler does
// nothing else; the recording loop sees the flag on its next pass.
volatile std::sig_atomic_t micStopRequested = 0;

void OnMicStop(int /*signal*/) {
  micStopRequested = 1;
}

// Recorded blocks into a ring the main thread drains; silence for the speaker (the render
// stream runs because the echo canceller needs playout, what it removes is what the output
// device plays from any source).
class MicTransport : public sonavel::AudioTransport {
 public:
  // Room for 1,048,576 samples, about 10.9 s of 48 kHz stereo, covers pauses of the main thread
  // while it writes the file.
  MicTransport() : ring_(size_t{1} << 20) {}
  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t /*bytesPerFrame*/,
                         uint8_t channels, uint32_t rate, uint32_t, int32_t, uint32_t, bool,
                         uint32_t& newMicLevel) override {
    rate_ = rate;
    channels_ = channels;
    // sampleCount is per channel, so 480 stereo frames make 960 samples. A block that does not fit
    // is counted as lost and the callback goes on without waiting.
    if (!ring_.Write(samples, size_t{sampleCount} * channels)) {
      ++lostBlocks_;
    }
    // Lost blocks count too, so the stall check in RunMicCapture still sees a live microphone
    // while the ring is full.
    ++blocks_;
    newMicLevel = 0;
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t bytesPerFrame, uint8_t, uint32_t,
                           void* destination, uint32_t& samplesOut) override {
    std::fill_n(static_cast<uint8_t*>(destination), size_t{sampleCount} * bytesPerFrame, 0);
    samplesOut = sampleCount;
    return 0;
  }

  SampleRing ring_;
  std::atomic<uint32_t> rate_{0};
  std::atomic<uint32_t> channels_{0};
  std::atomic<uint64_t> blocks_{0};
  std::atomic<uint64_t> lostBlocks_{0};
};

}  // namespace

// On the simulated engine: the microphone hears the speaker (--speaker, else the first output
// device) through a room, so that a recording without --aec has the echo the canceller removes.
void BuildSimulatedRoom(const Options& options) {
#ifdef _WIN32
  (void)options;  // the simulated engine is not built on Windows
#else
  namespace sim = sonavel::platform::sim;
  const std::vector<std::string> mics = sim::Engine().EndpointIds(sonavel::platform::eCapture);
  const std::vector<std::string> speakers = sim::Engine().EndpointIds(sonavel::platform::eRender);
  if (options.mic >= static_cast<int>(mics.size()) || speakers.empty() ||
      options.speaker >= static_cast<int>(speakers.size())) {
    return;  // the module refuses the index with its own message
  }
  sim::RoomConfig room;
  // A negative speaker index becomes 0, the first device.
  room.renderId = speakers[static_cast<size_t>(std::max(options.speaker, 0))];
  room.noiseDbfs = -60.0;
  sim::SetRoom(mics[static_cast<size_t>(options.mic)], room);
#endif
}

// Returns 0 when the recording ended without a failure and the file closed, otherwise 1. The
// summary is printed in both cases once there is a module.
int RunMicCapture(const Options& options, const std::string& /*backendName*/) {
  using sonavel::AudioDeviceModule;
  MicTransport transport;
  AudioDeviceModule* module = sonavel::CreateAudioDeviceModule(0, sonavel::kWindowsCoreAudio);
  if (module == nullptr) {
    std::fprintf(stderr, "sonavel-capture: no audio device module\n");
    return 1;
  }
  module->AddRef();  // created without a reference; the Release below ends it
  std::string failure;
  // Keeps the first failure only. The argument is evaluated before step runs, so a module call
  // written directly in it is made even after an earlier failure; the calls that must be skipped
  // then are guarded by a conditional expression at the call.
  auto step = [&failure](int32_t result, const char* what) {
    if (failure.empty() && result != 0) {
      failure = what;
    }
    return failure.empty();
  };
  step(module->Init(), "the audio device module cannot be initialised");
  step(module->RegisterAudioCallback(&transport), "cannot register the transport");
  if (failure.empty() && options.mic >= module->RecordingDeviceCount()) {
    failure = "there is no microphone " + std::to_string(options.mic);
  }
  step(failure.empty() ? module->SetRecordingDevice(static_cast<uint16_t>(options.mic)) : 0,
       "the microphone cannot be chosen");
  // The canceller needs playout, so the speaker is running before it is switched on, and both
  // happen before recording is initialised.
  if (options.aec) {
    step(module->SetPlayoutDevice(static_cast<uint16_t>(options.speaker)),
         "the speaker cannot be chosen (see --list)");
    step(module->InitPlayout(), "the speaker cannot be opened");
    step(module->StartPlayout(), "the speaker cannot be started");
    step(module->EnableBuiltInAEC(true), "the echo canceller is not available");
  }
  step(module->InitRecording(), "the microphone cannot be opened");

  WavWriter wav;
  std::string error;
  // Opened only after the devices are set up, so a failed setup leaves the output path alone, and
  // before StartRecording, so that no blocks pile up while the file is being opened.
  if (failure.empty() && !wav.Open(options.out, &error)) {
    failure = error;
  }
  step(failure.empty() ? module->StartRecording() : 0, "the microphone cannot be started");

  int status = 0;
  uint64_t written = 0;
  if (failure.empty()) {
    // Cleared before the handlers are installed; the other way round, a signal arriving in between
    // would be forgotten.
    micStopRequested = 0;
    std::signal(SIGINT, OnMicStop);
    std::signal(SIGTERM, OnMicStop);
    std::vector<int16_t> scratch(1 << 15);
    const auto start = std::chrono::steady_clock::now();
    auto lastBlocks = transport.blocks_.load();
    auto lastProgress = start;
    bool formatSet = false;
    while (micStopRequested == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint32_t rate = transport.rate_.load();
      const uint32_t channels = transport.channels_.load();
      // The rate is 0 until the first block arrives. The format is set once and is not changed by
      // later blocks.
      if (!formatSet && rate != 0) {
        wav.SetFormat(rate, static_cast<uint16_t>(channels));
        formatSet = true;
      }
      // Drains the ring completely, up to 32768 samples at a time. The break on a write error
      // leaves only this inner loop; the failure check below ends the outer one.
      for (size_t n; (n = transport.ring_.Read(scratch.data(), scratch.size())) > 0;) {
        if (!wav.Write(scratch.data(), n, &error)) {
          failure = error;
          break;
        }
        written += n;
      }
      const auto now = std::chrono::steady_clock::now();
      // The clock starts with the loop, so a microphone that never delivers a block also fails
      // after 3 s.
      if (transport.blocks_.load() != lastBlocks) {
        lastBlocks = transport.blocks_.load();
        lastProgress = now;
      } else if (now - lastProgress > std::chrono::seconds(3)) {
        failure = "the microphone stopped delivering (device lost or server gone)";
      }
      // The limit counts samples over all channels: 10 s at 48000 Hz stereo is 480000 * 2 =
      // 960000. It is tested after a full drain, so the file may run slightly over. With seconds
      // at 0 only a signal or a failure ends the loop.
      if (!failure.empty() ||
          (options.seconds > 0 && formatSet &&
           written >= static_cast<uint64_t>(options.seconds * rate) * channels)) {
        break;
      }
    }
    // From here a second Ctrl+C ends the process at once, even if the teardown hangs.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  }
  // The transport lives on this function's stack, so the streams are stopped and the callback is
  // cleared before the function returns.
  module->StopRecording();
  module->StopPlayout();
  module->RegisterAudioCallback(nullptr);
  module->Terminate();
  module->Release();
  // A close error also fails the recording, but it does not replace an earlier message.
  if (!wav.Close(&error) && failure.empty()) {
    failure = error;
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "sonavel-capture: %s\n", failure.c_str());
    status = 1;
  }
  const uint32_t rate = transport.rate_.load();
  const uint32_t channels = transport.channels_.load();
  // The duration comes from the samples written, 960000 / 48000 / 2 = 10.00 s, so lost blocks
  // shorten it although the block count includes them. The zero test avoids a division by zero
  // when no block came.
  std::printf("recorded %s%d: %llu blocks, %.2f s, %u Hz, %u channel(s)%s into %s\n",
              options.aec ? "echo-cancelled microphone " : "microphone ", options.mic,
              static_cast<unsigned long long>(transport.blocks_.load()),
              rate != 0 && channels != 0 ? static_cast<double>(written) / rate / channels : 0.0,
              rate, channels,
              options.aec ? (" against speaker " + std::to_string(options.speaker)).c_str() : "",
              options.out.c_str());
  if (transport.lostBlocks_.load() > 0) {
    std::printf("  %llu blocks lost: the file was written too slowly\n",
                static_cast<unsigned long long>(transport.lostBlocks_.load()));
  }
  return status;
}

}  // namespace sonavel_capture
