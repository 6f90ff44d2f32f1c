// A one-endpoint audio backend whose capture client hands out a scripted list of packets, for
// the packet shapes a faithful engine never produces (a packet larger than the endpoint buffer,
// a silent flag on non-zero data). Sample n of the script is n % 30000 + 1.
#ifndef SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_CORE_AUDIO_SCRIPTED_CAPTURE_BACKEND_H_
#define SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_CORE_AUDIO_SCRIPTED_CAPTURE_BACKEND_H_

#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace test {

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
    state_->script = std::move(script);
    state_->bufferFrames = bufferFrames;
  }
  const char* Name() const override { return "scripted"; }
  // How often the capture client was asked for the next packet's size.
  int PacketSizeQueries() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->packetSizeQueries;
  }
  platform::HRESULT CreateDeviceEnumerator(platform::IMMDeviceEnumerator** enumerator) override {
    *enumerator = new Enumerator(state_);
    return platform::S_OK;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<ScriptedPacket> script;
    size_t next = 0;
    platform::UINT32 bufferFrames = 0;
    std::vector<int16_t> data;
    uint32_t nextSample = 0;
    int packetSizeQueries = 0;
    platform::UINT64 position = 0;  // device position of the next frame
  };
  using StatePtr = std::shared_ptr<State>;

  template <class Interface>
  class Object : public Interface, public platform::RefCountedObject {
   public:
    platform::ULONG AddRef() override { return AddRefImpl(); }
    platform::ULONG Release() override { return ReleaseImpl(); }
  };

  static wchar_t* CopyText(const wchar_t* text) {
    const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(platform::CoTaskMemAlloc(bytes));
    memcpy(copy, text, bytes);
    return copy;
  }

  class CaptureClient : public Object<platform::IAudioCaptureClient> {
   public:
    explicit CaptureClient(StatePtr state) : state_(std::move(state)) {}
    platform::HRESULT GetBuffer(platform::BYTE** data, platform::UINT32* frames,
                                platform::DWORD* flags, platform::UINT64* devicePosition,
                                platform::UINT64* qpcPosition) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->next >= state_->script.size()) {
        *frames = 0;
        return platform::AUDCLNT_S_BUFFER_EMPTY;
      }
      const ScriptedPacket& packet = state_->script[state_->next];
      state_->data.resize(packet.frames * 2);
      for (int16_t& sample : state_->data) {
        sample = static_cast<int16_t>(state_->nextSample++ % 30000 + 1);
      }
      *data = reinterpret_cast<platform::BYTE*>(state_->data.data());
      *frames = packet.frames;
      *flags = packet.flags;
      state_->position += packet.skippedBefore;
      *devicePosition = state_->position;
      platform::LARGE_INTEGER now{};
      platform::QueryPerformanceCounter(&now);
      *qpcPosition = static_cast<platform::UINT64>(now.QuadPart);
      return platform::S_OK;
    }
    platform::HRESULT ReleaseBuffer(platform::UINT32 frames) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->position += frames;
      ++state_->next;
      return platform::S_OK;
    }
    platform::HRESULT GetNextPacketSize(platform::UINT32* frames) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->packetSizeQueries;
      *frames = state_->next < state_->script.size() ? state_->script[state_->next].frames : 0;
      return platform::S_OK;
    }

   private:
    StatePtr state_;
  };

  class Client : public Object<platform::IAudioClient> {
   public:
    explicit Client(StatePtr state) : state_(std::move(state)) {}
    platform::HRESULT Initialize(platform::AUDCLNT_SHAREMODE, platform::DWORD,
                                 platform::REFERENCE_TIME, platform::REFERENCE_TIME,
                                 const platform::WAVEFORMATEX*, const platform::GUID*) override {
      return platform::S_OK;
    }
    platform::HRESULT GetBufferSize(platform::UINT32* frames) override {
      *frames = state_->bufferFrames;
      return platform::S_OK;
    }
    platform::HRESULT GetStreamLatency(platform::REFERENCE_TIME* latency) override {
      *latency = 100000;
      return platform::S_OK;
    }
    platform::HRESULT GetCurrentPadding(platform::UINT32* padding) override {
      *padding = 0;
      return platform::S_OK;
    }
    platform::HRESULT IsFormatSupported(platform::AUDCLNT_SHAREMODE,
                                        const platform::WAVEFORMATEX* format,
                                        platform::WAVEFORMATEX** closest) override {
      *closest = nullptr;
      return format->nSamplesPerSec == 48000 && format->nChannels == 2
                 ? platform::S_OK
                 : platform::AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    platform::HRESULT GetMixFormat(platform::WAVEFORMATEX** format) override {
      *format = static_cast<platform::WAVEFORMATEX*>(
          platform::CoTaskMemAlloc(sizeof(platform::WAVEFORMATEX)));
      **format = {platform::WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
      return platform::S_OK;
    }
    platform::HRESULT GetDevicePeriod(platform::REFERENCE_TIME* period,
                                      platform::REFERENCE_TIME* minimum) override {
      *period = 100000;
      *minimum = 30000;
      return platform::S_OK;
    }
    platform::HRESULT Start() override { return platform::S_OK; }
    platform::HRESULT Stop() override { return platform::S_OK; }
    platform::HRESULT Reset() override { return platform::S_OK; }
    platform::HRESULT SetEventHandle(platform::HANDLE) override { return platform::S_OK; }
    platform::HRESULT GetService(platform::InterfaceId iid, void** out) override {
      if (iid != platform::InterfaceId::kAudioCaptureClient) {
        return platform::E_NOINTERFACE;
      }
      *out = static_cast<platform::IAudioCaptureClient*>(new CaptureClient(state_));
      return platform::S_OK;
    }

   private:
    StatePtr state_;
  };

  class PropertyStore : public Object<platform::IPropertyStore> {
   public:
    platform::HRESULT GetValue(platform::PropertyKey, platform::PROPVARIANT* value) override {
      value->vt = platform::VT_LPWSTR;
      value->pwszVal = CopyText(L"Scripted");
      return platform::S_OK;
    }
  };

  class Device : public Object<platform::IMMDevice> {
   public:
    explicit Device(StatePtr state) : state_(std::move(state)) {}
    platform::HRESULT Activate(platform::InterfaceId iid, platform::DWORD, void*,
                               void** out) override {
      if (iid != platform::InterfaceId::kAudioClient) {
        return platform::E_NOINTERFACE;
      }
      *out = static_cast<platform::IAudioClient*>(new Client(state_));
      return platform::S_OK;
    }
    platform::HRESULT OpenPropertyStore(platform::DWORD,
                                        platform::IPropertyStore** store) override {
      *store = new PropertyStore();
      return platform::S_OK;
    }
    platform::HRESULT GetId(platform::LPWSTR* id) override {
      *id = CopyText(L"scripted");
      return platform::S_OK;
    }
    platform::HRESULT GetState(platform::DWORD* state) override {
      *state = platform::DEVICE_STATE_ACTIVE;
      return platform::S_OK;
    }

   private:
    StatePtr state_;
  };

  class Collection : public Object<platform::IMMDeviceCollection> {
   public:
    explicit Collection(StatePtr state) : state_(std::move(state)) {}
    platform::HRESULT GetCount(platform::UINT* count) override {
      *count = 1;
      return platform::S_OK;
    }
    platform::HRESULT Item(platform::UINT index, platform::IMMDevice** device) override {
      if (index != 0) {
        *device = nullptr;
        return platform::E_INVALIDARG;
      }
      *device = new Device(state_);
      return platform::S_OK;
    }

   private:
    StatePtr state_;
  };

  class Enumerator : public Object<platform::IMMDeviceEnumerator> {
   public:
    explicit Enumerator(StatePtr state) : state_(std::move(state)) {}
    platform::HRESULT EnumAudioEndpoints(platform::EDataFlow, platform::DWORD,
                                         platform::IMMDeviceCollection** devices) override {
      *devices = new Collection(state_);
      return platform::S_OK;
    }
    platform::HRESULT GetDefaultAudioEndpoint(platform::EDataFlow, platform::ERole,
                                              platform::IMMDevice** endpoint) override {
      *endpoint = new Device(state_);
      return platform::S_OK;
    }
    platform::HRESULT GetDevice(const wchar_t*, platform::IMMDevice** device) override {
      *device = nullptr;
      return platform::E_NOTFOUND;
    }

   private:
    StatePtr state_;
  };

  StatePtr state_;
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_CORE_AUDIO_SCRIPTED_CAPTURE_BACKEND_H_
