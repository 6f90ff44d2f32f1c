/*
 * Runs one session on the audio device module: it records an input into a WAV writer, plays a file
 * read into memory, or does both at once. RunModuleSession prepares the files, gives the module a
 * SessionTransport whose callbacks move the samples, and waits for the end time, a signal or a
 * write error. It stops the module and detaches the transport before it closes the recording and
 * prints the summary. Two helpers list the module's devices and detect the fallback to the
 * waveform layer.
 */
#include "sonavel-capture/module_session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_device/audio_device_module.h"
#include "audio_device/audio_transport.h"
#include "sonavel-capture/wav_reader.h"
#include "sonavel-capture/wav_writer.h"

namespace sonavel_capture {
namespace {

// Set by the signal handler and polled by the wait loop in RunModuleSession; nothing here sets it
// back to false.
std::atomic<bool> interrupted{false};

void OnInterrupt(int) {
  interrupted = true;
}

// What the module records goes to the WAV writer; what it plays comes from the file's samples.
class SessionTransport : public sonavel::AudioTransport {
 public:
  // A null writer means playback only, and OnRecordedData then drops its input. The writer is
  // borrowed, so it has to outlive the transport.
  SessionTransport(WavWriter* writer, std::vector<int16_t> play, uint32_t playRate,
                   uint16_t playChannels)
      : writer_(writer), play_(std::move(play)), playRate_(playRate), playChannels_(playChannels) {}

  int32_t OnRecordedData(const void* samples, uint32_t sampleCount, uint8_t, uint8_t channels,
                         uint32_t samplesPerSecond, uint32_t, int32_t, uint32_t, bool,
                         uint32_t&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first write error sticks: later blocks are dropped without touching the writer, and the
    // wait loop sees the error through Error() and ends the session.
    if (writer_ == nullptr || !error_.empty()) {
      return 0;
    }
    // The format is known only when the first block arrives, so it is set here, before the first
    // Write. The later blocks are taken to have the same rate and channel count.
    if (recordedFrames_ == 0) {
      writer_->SetFormat(samplesPerSecond, channels);
      recordRate_ = samplesPerSecond;
      recordChannels_ = channels;
    }
    if (!writer_->Write(static_cast<const int16_t*>(samples), size_t{sampleCount} * channels,
                        &error_)) {
      return -1;
    }
    recordedFrames_ += sampleCount;
    return 0;
  }

  int32_t NeedMorePlayData(uint32_t sampleCount, uint8_t, uint8_t channels,
                           uint32_t samplesPerSecond, void* destination,
                           uint32_t& samplesOut) override {
    auto* out = static_cast<int16_t*>(destination);
    const bool rateMatches = samplesPerSecond == playRate_;
    // There is no resampling here. At another rate the output stays silent and the rate is kept,
    // which RunModuleSession turns into an error once the device has stopped.
    if (!rateMatches) {
      rateMismatch_ = samplesPerSecond;
    }
    for (uint32_t i = 0; i < sampleCount; ++i) {
      // A frame is played only if all its channels are in play_. With 200 stereo samples, frame 99
      // passes (100 * 2 <= 200) and frame 100 gives silence. The check for zero channels matters
      // because 0 <= 0 would otherwise let an empty play_ be indexed.
      const size_t frame = playedFrames_;
      const bool have =
          rateMatches && playChannels_ != 0 && (frame + 1) * playChannels_ <= play_.size();
      for (uint8_t c = 0; c < channels; ++c) {
        // Output channels the file lacks repeat its first channel, so mono is heard on both sides
        // of a stereo device. File channels beyond the device's are left out.
        const uint16_t from = c < playChannels_ ? c : 0;
        out[i * channels + c] = have ? play_[frame * playChannels_ + from] : 0;
      }
      if (have) {
        ++playedFrames_;
      }
    }
    // The full count is reported even past the end of the file, since the rest was filled with
    // zeros; playedFrames_ counts only frames taken from the file.
    samplesOut = sampleCount;
    return 0;
  }

  uint64_t RecordedFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return recordedFrames_;
  }
  std::string Error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  // The rate and channel count are read without the lock, so call these two only after recording
  // has stopped, as the summary does.
  uint32_t RecordRate() const { return recordRate_; }
  uint8_t RecordChannels() const { return recordChannels_; }
  uint64_t PlayedFrames() const { return playedFrames_; }
  uint32_t RateMismatch() const { return rateMismatch_; }

 private:
  std::mutex mutex_;
  WavWriter* writer_;
  std::string error_;
  uint64_t recordedFrames_ = 0;
  uint32_t recordRate_ = 0;
  uint8_t recordChannels_ = 0;
  const std::vector<int16_t> play_;
  const uint32_t playRate_;
  const uint16_t playChannels_;
  std::atomic<uint64_t> playedFrames_{0};
  std::atomic<uint32_t> rateMismatch_{0};
};

bool ReadWav(const std::string& path, std::vector<int16_t>* samples, WavLayout* layout,
             std::string* error) {
  std::string reason;
  const int fd = OpenWavFile(path, layout, &reason);
  if (fd < 0) {
    *error = "cannot play " + path + ": " + reason;
    return false;
  }
  close(fd);
  // The whole file in memory: --render is for trying a device, not for long programmes.
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(layout->dataOffset));
  samples->resize(static_cast<size_t>(layout->frames) * layout->channels);
  file.read(reinterpret_cast<char*>(samples->data()),
            static_cast<std::streamsize>(samples->size() * sizeof(int16_t)));
  // What was really read decides the size, cut to whole frames: 10 bytes of stereo are 5 samples,
  // of which 4 are kept. The division relies on OpenWavFile refusing zero channels.
  const auto read = static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0));
  samples->resize(read / sizeof(int16_t) / layout->channels * layout->channels);
  return true;
}

sonavel::AudioLayer LayerOf(const Options& options) {
  return options.layer == "wave" ? sonavel::kWindowsWaveAudio : sonavel::kWindowsCoreAudio;
}

// Returns 1 so that a caller can print the error and set its exit status in one expression.
int Fail(const std::string& error) {
  std::fprintf(stderr, "sonavel-capture: %s\n", error.c_str());
  return 1;
}

}  // namespace

int RunModuleSession(const Options& options, int audioFd) {
  std::vector<int16_t> play;
  WavLayout layout;
  std::string error;
  if (options.render >= 0 && !ReadWav(options.play, &play, &layout, &error)) {
    return Fail(error);
  }
  WavWriter writer;
  if (options.mic >= 0) {
    const bool opened =
        options.ToStandardOutput()
            ? writer.OpenStream(
                  audioFd, "standard output",
                  options.raw ? WavWriter::Container::kRaw : WavWriter::Container::kWav, &error)
            : writer.Open(options.out,
                          options.raw ? WavWriter::Container::kRaw : WavWriter::Container::kWav,
                          &error);
    if (!opened) {
      return Fail(error);
    }
  }
  SessionTransport transport(options.mic >= 0 ? &writer : nullptr, std::move(play), layout.rate,
                             layout.channels);
  sonavel::AudioDeviceModule* module = sonavel::CreateAudioDeviceModule(0, LayerOf(options));
  if (module == nullptr) {
    return Fail("the audio device module could not be created");
  }
  module->AddRef();
  int status = 0;
  // The module call is an argument, so it runs before this test: later steps are still attempted
  // after a failure, but only the first failure is printed and kept.
  const auto step = [&](const char* what, int32_t result) {
    if (status == 0 && result != 0) {
      status = Fail(std::string(what) + " failed");
    }
  };
  step("Init", module->Init());
  step("RegisterAudioCallback", module->RegisterAudioCallback(&transport));
  sonavel::AudioLayer layer = sonavel::kPlatformDefaultAudio;
  // Asked of the module rather than taken from the options, because the layer in use can differ
  // from the one requested.
  module->GetAudioLayer(layer);
  if (options.render >= 0) {
    step("SetPlayoutDevice", module->SetPlayoutDevice(static_cast<uint16_t>(options.render)));
    step("InitPlayout", module->InitPlayout());
    step("StartPlayout", module->StartPlayout());
  }
  if (options.mic >= 0) {
    step("SetRecordingDevice", module->SetRecordingDevice(static_cast<uint16_t>(options.mic)));
    step("InitRecording", module->InitRecording());
    step("StartRecording", module->StartRecording());
  }
  if (status == 0) {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
    // A signal, the end time or a write error is noticed at the next check, at most about one 20
    // ms sleep later.
    while (!interrupted && (options.UntilInterrupted() || std::chrono::steady_clock::now() < end) &&
           transport.Error().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Teardown runs after failed steps too. The module has to be done with the transport and the
  // writer, both locals of this function, before the file is closed below.
  module->StopRecording();
  module->StopPlayout();
  module->RegisterAudioCallback(nullptr);
  module->Terminate();
  module->Release();

  if (options.mic >= 0) {
    std::string closeError;
    // Each check from here on reports only while status is 0, so a session prints one error line,
    // for the first problem found.
    if (!writer.Close(&closeError) && status == 0) {
      status = Fail(closeError);
    }
  }
  if (!transport.Error().empty() && status == 0) {
    status = Fail(transport.Error());
  }
  // For example, a 44100 Hz file on an output that asks for 48000 Hz has played only silence and
  // ends here with status 1.
  if (transport.RateMismatch() != 0 && status == 0) {
    status =
        Fail(options.play + " is at " + std::to_string(layout.rate) +
             " Hz; the output device plays " + std::to_string(transport.RateMismatch()) + " Hz");
  }
  // When the recording itself goes to standard output, the summary must not mix with it.
  FILE* summary = options.ToStandardOutput() ? stderr : stdout;
  std::fprintf(summary, "layer: %s\n",
               layer == sonavel::kWindowsWaveAudio ? "waveform device" : "Core Audio");
  if (options.mic >= 0) {
    std::fprintf(summary, "recorded input %d: %llu frames, %u Hz, %u channel%s -> %s\n",
                 options.mic, static_cast<unsigned long long>(transport.RecordedFrames()),
                 transport.RecordRate(), transport.RecordChannels(),
                 transport.RecordChannels() == 1 ? "" : "s", options.out.c_str());
  }
  if (options.render >= 0) {
    std::fprintf(summary, "played %s on output %d: %llu frames\n", options.play.c_str(),
                 options.render, static_cast<unsigned long long>(transport.PlayedFrames()));
  }
  return status;
}

int ListModuleDevices(const Options& options) {
  sonavel::AudioDeviceModule* module = sonavel::CreateAudioDeviceModule(0, LayerOf(options));
  if (module == nullptr || module->AddRef() <= 0 || module->Init() != 0) {
    return Fail("the audio device module could not be initialised");
  }
  for (const bool output : {true, false}) {
    const int16_t count = output ? module->PlayoutDeviceCount() : module->RecordingDeviceCount();
    std::printf("%d %s device%s (for %s)\n", count, output ? "output" : "input",
                count == 1 ? "" : "s", output ? "--render" : "--mic");
    // The index printed is the number that --render or --mic takes. A count of zero or less prints
    // no rows.
    for (int16_t i = 0; i < count; ++i) {
      char name[sonavel::kAdmMaxDeviceNameSize] = "";
      char id[sonavel::kAdmMaxGuidSize] = "";
      if (output) {
        module->PlayoutDeviceName(static_cast<uint16_t>(i), name, id);
      } else {
        module->RecordingDeviceName(static_cast<uint16_t>(i), name, id);
      }
      std::printf("%3d   %-40s  %s\n", i, name, id);
    }
  }
  module->Terminate();
  module->Release();
  return 0;
}

// Requests Core Audio and looks at the layer the module then reports; the waveform layer means it
// fell back. The result is a string literal, so the caller frees nothing, and it is empty when no
// module could be created.
const char* WhyNoLoopbackDevices() {
  sonavel::AudioDeviceModule* module =
      sonavel::CreateAudioDeviceModule(0, sonavel::kWindowsCoreAudio);
  if (module == nullptr) {
    return "";
  }
  module->AddRef();
  sonavel::AudioLayer layer = sonavel::kPlatformDefaultAudio;
  module->GetAudioLayer(layer);
  module->Release();
  return layer == sonavel::kWindowsWaveAudio
             ? "no loopback device: the system offers no Core Audio, and the waveform device "
               "the library falls back to has no loopback stream (try --list --layer wave)"
             : "";
}

}  // namespace sonavel_capture
