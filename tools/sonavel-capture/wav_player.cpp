/*
 * Streams a WAV file into the simulated engine's mix, looping it. StreamWavFile checks the file
 * and wraps its descriptor in an OpenWav, shared by the player definition and the instances it
 * starts. Each instance keeps its own position and reads at explicit offsets, so several can play
 * from one descriptor. AddTo pulls floats from Supply, through a resampler when the rates differ,
 * and adds them to the mix.
 */
#include "sonavel-capture/wav_player.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/sim/players.h"
#include "platform/sim/resampler.h"
#include "platform/sim/sample_conversion.h"
#include "sonavel-capture/file_io.h"
#include "sonavel-capture/wav_reader.h"

namespace sonavel_capture {
namespace {

namespace sim = sonavel::platform::sim;

// Frames read from the file at once.
constexpr size_t kReadFrames = 4096;

// Owns the descriptor and closes it when the last definition or instance lets go. Copying is
// disabled because two copies would close it twice.
struct OpenWav {
  OpenWav(int descriptor, WavLayout wavLayout) : fd(descriptor), layout(wavLayout) {}
  ~OpenWav() { close(fd); }
  OpenWav(const OpenWav&) = delete;
  OpenWav& operator=(const OpenWav&) = delete;

  int fd;
  WavLayout layout;
};

class StreamInstance final : public sim::PlayerInstance {
 public:
  // The buffer sizes come from Layout(), which reads file_, so file_ has to stay declared before
  // bytes_ and scratch_. For stereo, bytes_ holds 4096 * 2 * 2 = 16384 bytes.
  StreamInstance(std::shared_ptr<const OpenWav> file, uint32_t rate, uint16_t channels,
                 size_t maxFrames)
      : file_(std::move(file)),
        channels_(channels),
        bytes_(kReadFrames * 2 * Layout().channels),
        scratch_(maxFrames * std::max(Layout().channels, channels)) {
    if (Layout().rate != rate) {
      resampler_ = std::make_unique<sim::PullResampler>(Layout().channels, Layout().rate, rate,
                                                        &StreamInstance::Supply, this);
    }
  }

  bool ok() const { return !resampler_ || resampler_->ok(); }

  // frames must not exceed the maxFrames given at construction, which sized scratch_. Returns
  // false once the file has ended for good.
  bool AddTo(float* mix, size_t frames) override {
    if (resampler_) {
      resampler_->Read(scratch_.data(), frames);
    } else {
      const size_t got = Supply(this, scratch_.data(), frames);
      // Supply can fall short when the player ends; the rest is silenced so that samples of the
      // previous period are not heard again.
      std::fill(scratch_.begin() + static_cast<std::ptrdiff_t>(got * Layout().channels),
                scratch_.begin() + static_cast<std::ptrdiff_t>(frames * Layout().channels), 0.0f);
    }
    sim::AddMappedChannels(scratch_.data(), Layout().channels, frames, mix, channels_);
    return !ended_;
  }

 private:
  const WavLayout& Layout() const { return file_->layout; }

  // Up to maxFrames frames from the file as floats, from the start again at its end. A file cut
  // short while playing (or a read error) ends the player instead of looping on nothing.
  static size_t Supply(void* self, float* out, size_t maxFrames) {
    auto* instance = static_cast<StreamInstance*>(self);
    const WavLayout& layout = instance->Layout();
    const size_t frameBytes = 2u * layout.channels;
    size_t supplied = 0;
    bool restarted = false;
    while (supplied < maxFrames && !instance->ended_) {
      if (instance->position_ >= layout.frames) {
        instance->position_ = 0;
      }
      // Stops at the request, the end of the file or the buffer, whichever comes first. At frame
      // 900 of 1000 with 480 wanted, this pass takes 100 and the next takes 380 from the start.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(
          {maxFrames - supplied, layout.frames - instance->position_, kReadFrames}));
      const uint64_t at = layout.dataOffset + instance->position_ * frameBytes;
      long long got;
      do {
        got = ReadAtOffset(instance->file_->fd, instance->bytes_.data(), want * frameBytes, at);
      } while (got < 0 && errno == EINTR);
      // Only whole frames count. If 10 bytes arrive for stereo, 2 frames are used and the next
      // read begins 8 bytes further on, so the split frame is read again.
      const size_t frames = got > 0 ? static_cast<size_t>(got) / frameBytes : 0;
      if (frames == 0) {
        // Nothing at the very start, or a second empty read within one call, ends the player;
        // otherwise this loop could spin forever.
        if (restarted || instance->position_ == 0) {
          instance->ended_ = true;
          break;
        }
        instance->position_ = layout.frames;  // start again from the top
        restarted = true;
        continue;
      }
      // WAV samples are little-endian; the int16 path of the converter reads host order, so
      // convert here byte by byte.
      const uint8_t* in = instance->bytes_.data();
      float* target = out + supplied * layout.channels;
      for (size_t i = 0; i < frames * layout.channels; ++i) {
        // The cast restores the sign: bytes 00 80 give 0x8000, which is -32768 and becomes -1.0.
        const auto sample = static_cast<int16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        target[i] = static_cast<float>(sample) / 32768.0f;
      }
      supplied += frames;
      instance->position_ += frames;
    }
    return supplied;
  }

  std::shared_ptr<const OpenWav> file_;
  uint16_t channels_;
  std::vector<uint8_t> bytes_;
  std::vector<float> scratch_;
  std::unique_ptr<sim::PullResampler> resampler_;
  // Counted in frames, not bytes, and kept from one Supply call to the next.
  uint64_t position_ = 0;
  bool ended_ = false;
};

class StreamDefinition final : public sim::PlayerDefinition {
 public:
  explicit StreamDefinition(std::shared_ptr<const OpenWav> file) : file_(std::move(file)) {}

  std::unique_ptr<sim::PlayerInstance> Start(uint32_t rate, uint16_t channels,
                                             size_t maxFrames) const override {
    auto instance = std::make_unique<StreamInstance>(file_, rate, channels, maxFrames);
    // An instance whose resampler could not be set up is reported as null.
    if (!instance->ok()) {
      return nullptr;
    }
    return instance;
  }

 private:
  std::shared_ptr<const OpenWav> file_;
};

}  // namespace

std::optional<sim::Player> StreamWavFile(const std::string& path, std::string* reason) {
  WavLayout layout;
  const int fd = OpenWavFile(path, &layout, reason);
  if (fd < 0) {
    return std::nullopt;
  }
  // From here on OpenWav closes the descriptor, so no path below may close it.
  auto file = std::make_shared<const OpenWav>(fd, layout);
  return sim::Player(std::make_shared<StreamDefinition>(std::move(file)));
}

}  // namespace sonavel_capture
