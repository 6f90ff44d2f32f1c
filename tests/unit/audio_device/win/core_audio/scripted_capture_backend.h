// A one-endpoint audio backend whose capture client hands out a scripted list of packets, for
// the packet shapes a faithful engine never produces (a packet larger than the endpoint buffer,
// a silent flag on non-zero data). Sample n of the script is n % 30000 + 1.
#ifndef SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_CORE_AUDIO_SCRIPTED_CAPTURE_BACKEND_H_
#define SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_CORE_AUDIO_SCRIPTED_CAPTURE_BACKEND_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace test {

// Hands a capture client packets from a fixed list, so that the test decides each packet's size,
// flags and position jump. The backend, its endpoints and their streams share one State through a
// shared_ptr, so the place in the script, the sample counter and the device position carry on from
// one stream to the next. A client asks NextPacketSize, takes the data with ReadPacket and moves
// on with ReleasePacket; the release is what advances the script. The endpoint reports itself as a
// render endpoint although its streams are read, as in loopback capture, and the calls that write
// playback frames answer E_NOTIMPL.
struct ScriptedPacket {
  platform::UINT32 frames;
  platform::DWORD flags;
  // Frames the endpoint lost before this packet: its device position jumps by that much.
  platform::UINT32 skippedBefore = 0;
};

// 48 kHz stereo 16-bit, a 10 ms period and an endpoint buffer of `bufferFrames`.
class ScriptedCaptureBackend : public platform::AudioBackend {
 public:
  ScriptedCaptureBackend(std::vector<ScriptedPacket> script, platform::UINT32 bufferFrames)
      : state_(std::make_shared<State>()) {
    // No lock is needed here: the state has not been handed to an endpoint or stream yet.
    state_->script = std::move(script);
    state_->bufferFrames = bufferFrames;
  }
  const char* Name() const override { return "scripted"; }
  // The next starts of the stream take `delayMs` each and answer `result` (then S_OK at once).
  void ScriptStarts(std::vector<std::pair<int, platform::HRESULT>> starts) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The new list replaces what is left of the old one; entries not yet used are dropped.
    state_->starts = std::move(starts);
  }
  // How often the capture client was asked for the next packet's size.
  int PacketSizeQueries() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->packetSizeQueries;
  }
  platform::HRESULT Endpoints(platform::EDataFlow flow, platform::DWORD stateMask,
                              platform::EndpointList* endpoints) override {
    // Lets both eRender and eAll through, since either includes render endpoints. With eCapture,
    // or a mask without the active bit, the list stays as it was and the call still succeeds.
    if (flow != platform::eCapture && (stateMask & DEVICE_STATE_ACTIVE) != 0) {
      endpoints->push_back(std::make_shared<Endpoint>(state_));
    }
    return S_OK;
  }
  platform::HRESULT DefaultEndpoint(platform::EDataFlow flow, platform::ERole,
                                    std::shared_ptr<platform::BackendEndpoint>* endpoint) override {
    // Stricter than Endpoints: eAll is refused here as well as eCapture, and *endpoint is left
    // untouched.
    if (flow != platform::eRender) {
      return E_NOTFOUND;
    }
    *endpoint = std::make_shared<Endpoint>(state_);
    return S_OK;
  }
  platform::HRESULT FindEndpoint(const std::wstring&,
                                 std::shared_ptr<platform::BackendEndpoint>*) override {
    // No id is looked up, not even the L"scripted" that the endpoint itself reports, so callers
    // get the endpoint by enumeration or as the default.
    return E_NOTFOUND;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<ScriptedPacket> script;
    // Index of the packet to hand out next; once it reaches script.size() the script is used up.
    size_t next = 0;
    platform::UINT32 bufferFrames = 0;
    // Storage behind the pointer that ReadPacket returns. The next ReadPacket overwrites it and
    // may reallocate it, so a client must be done with one packet before it reads another.
    std::vector<int16_t> data;
    // Counts samples, not frames: a stereo frame takes two.
    uint32_t nextSample = 0;
    int packetSizeQueries = 0;
    std::vector<std::pair<int, platform::HRESULT>> starts;
    platform::UINT64 position = 0;  // device position of the next frame
  };
  using StatePtr = std::shared_ptr<State>;

  class Stream : public platform::BackendStream {
   public:
    explicit Stream(StatePtr state) : state_(std::move(state)) {}
    // Read without the lock because bufferFrames is set in the backend's constructor and not
    // changed afterwards.
    platform::UINT32 BufferFrames() override { return state_->bufferFrames; }
    // In units of 100 ns, so 100000 is 10 ms.
    platform::REFERENCE_TIME Latency() override { return 100000; }
    platform::HRESULT Validity() override { return S_OK; }
    void SetEvent(platform::HANDLE) override {}
    platform::HRESULT Start() override {
      // The answer once the scripted starts are used up: no delay and S_OK.
      std::pair<int, platform::HRESULT> start{0, S_OK};
      {
        // The lock covers only taking the entry. Sleeping with it held would block the other calls
        // on the shared state, such as PacketSizeQueries, for the whole scripted delay.
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->starts.empty()) {
          start = state_->starts.front();
          // An entry serves one start, whichever stream makes it.
          state_->starts.erase(state_->starts.begin());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(start.first));
      return start.second;
    }
    platform::HRESULT Stop() override { return S_OK; }
    platform::HRESULT Reset() override { return S_OK; }
    platform::HRESULT Padding(platform::UINT32* frames) override {
      *frames = 0;
      return S_OK;
    }
    platform::HRESULT Position(platform::UINT64* position, platform::UINT64* qpc) override {
      *position = 0;
      *qpc = 0;
      return S_OK;
    }
    platform::HRESULT NextPacketSize(platform::UINT32* frames) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Counted before the script is looked at, so queries after its end, which report 0 frames
      // with S_OK, count too.
      ++state_->packetSizeQueries;
      *frames = state_->next < state_->script.size() ? state_->script[state_->next].frames : 0;
      return S_OK;
    }
    platform::HRESULT ReadPacket(platform::BYTE** data, platform::UINT32* frames,
                                 platform::DWORD* flags, platform::UINT64* devicePosition,
                                 platform::UINT64* qpcPosition) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->next >= state_->script.size()) {
        // A success code, not a failure, and the output arguments are not written; a client has to
        // test for this value before it uses them.
        return AUDCLNT_S_BUFFER_EMPTY;
      }
      const ScriptedPacket& packet = state_->script[state_->next];
      // Two channels: a packet of 480 frames needs 960 samples.
      state_->data.resize(packet.frames * 2);
      for (int16_t& sample : state_->data) {
        // The values run from 1 to 30000 and start over: n = 29999 gives 30000 and n = 30000 gives
        // 1. Zero never occurs, so data under a silent flag can be told from real silence.
        sample = static_cast<int16_t>(state_->nextSample++ % 30000 + 1);
      }
      *data = reinterpret_cast<platform::BYTE*>(state_->data.data());
      *frames = packet.frames;
      *flags = packet.flags;
      // The gap is added before the position is reported. After a first packet of 480 frames, a
      // second with skippedBefore = 96 is reported at 576, and releasing its 480 frames moves the
      // position to 1056.
      state_->position += packet.skippedBefore;
      *devicePosition = state_->position;
      platform::LARGE_INTEGER now{};
      platform::QueryPerformanceCounter(&now);
      *qpcPosition = static_cast<platform::UINT64>(now.QuadPart);
      return S_OK;
    }
    platform::HRESULT ReleasePacket(platform::UINT32 frames) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Releasing 0 frames leaves the packet current. Any other count moves to the next packet and
      // advances the position by that count.
      if (frames != 0) {
        state_->position += frames;
        ++state_->next;
      }
      return S_OK;
    }
    platform::HRESULT AcquireFrames(platform::UINT32, platform::BYTE**) override {
      return E_NOTIMPL;
    }
    platform::HRESULT CommitFrames(platform::UINT32, bool) override { return E_NOTIMPL; }

   private:
    StatePtr state_;
  };

  class Endpoint : public platform::BackendEndpoint {
   public:
    explicit Endpoint(StatePtr state) : state_(std::move(state)) {}
    const std::wstring& Id() const override { return id_; }
    const std::wstring& FriendlyName() const override { return name_; }
    const std::wstring& Description() const override { return name_; }
    platform::EDataFlow Flow() const override { return platform::eRender; }
    platform::DWORD State() override { return DEVICE_STATE_ACTIVE; }
    platform::HRESULT Bind(std::shared_ptr<platform::BackendEndpoint>* bound) override {
      *bound = std::make_shared<Endpoint>(state_);
      return S_OK;
    }
    platform::HRESULT Validity() override { return S_OK; }
    platform::HRESULT MixFormat(platform::AudioFormat* format) override {
      *format = platform::Pcm16Format(48000, 2);
      return S_OK;
    }
    platform::HRESULT CheckFormat(const platform::AudioFormat& format,
                                  platform::AudioFormat* closest) override {
      *closest = platform::Pcm16Format(48000, 2);
      // S_FALSE means that the format is not supported as asked but *closest is; *closest is
      // filled in on an exact match too.
      return format.SameStream(*closest) ? S_OK : S_FALSE;
    }
    bool Converts() override { return false; }
    void DevicePeriod(platform::REFERENCE_TIME* period,
                      platform::REFERENCE_TIME* minimum) override {
      *period = 100000;
      *minimum = 30000;
    }
    platform::HRESULT OpenStream(const platform::StreamRequest&,
                                 std::unique_ptr<platform::BackendStream>* stream) override {
      *stream = std::make_unique<Stream>(state_);
      return S_OK;
    }
    platform::HRESULT GetEndpointVolume(platform::EndpointVolumeState*) override {
      return E_NOTIMPL;
    }
    platform::HRESULT SetEndpointLevel(float) override { return E_NOTIMPL; }
    platform::HRESULT SetEndpointMute(bool) override { return E_NOTIMPL; }
    platform::HRESULT GetSessionVolume(platform::SessionVolumeState*) override { return E_NOTIMPL; }
    platform::HRESULT SetSessionVolume(const platform::SessionVolumeState&) override {
      return E_NOTIMPL;
    }

   private:
    StatePtr state_;
    const std::wstring id_ = L"scripted";
    const std::wstring name_ = L"Scripted";
  };

  StatePtr state_;
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_CORE_AUDIO_SCRIPTED_CAPTURE_BACKEND_H_
