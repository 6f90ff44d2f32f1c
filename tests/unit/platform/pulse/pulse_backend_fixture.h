// Fixture of the backend tests on the private server: a backend, its enumerator, helpers to
// open streams and read them, and the check that everything obtained was released.
#ifndef SONAVEL_TESTS_UNIT_PLATFORM_PULSE_PULSE_BACKEND_FIXTURE_H_
#define SONAVEL_TESTS_UNIT_PLATFORM_PULSE_PULSE_BACKEND_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_backend.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_text.h"
#include "support/capture_packets.h"
#include "support/elapsed.h"
#include "support/eventually.h"
#include "support/wave_format.h"
#include "unit/platform/pulse/pulse_test_support.h"

namespace sonavel::test::pulse {

using namespace ::sonavel::platform;  // NOLINT: the platform's names read as in the device code

inline std::string IdOf(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id))) {
    return {};
  }
  const std::string text = platform::pulse::Utf8FromWide(id);
  CoTaskMemFree(id);
  return text;
}

inline std::string FriendlyNameOf(IMMDevice* device) {
  Ref<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.Put()))) {
    return {};
  }
  PROPVARIANT value;
  PropVariantInit(&value);
  std::string name;
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR) {
    name = platform::pulse::Utf8FromWide(value.pwszVal);
  }
  PropVariantClear(&value);
  return name;
}

// An initialised audio client and its capture or render client.
struct Stream {
  Ref<IAudioClient> client;
  Ref<IAudioCaptureClient> capture;
  Ref<IAudioRenderClient> render;
  WAVEFORMATEX format{};
  UINT32 bufferFrames = 0;

  void Release() {
    capture.Reset();
    render.Reset();
    client.Reset();
  }
};

class PulseBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_REQUIRE_PRIVATE_SOUND_SERVER();
    objects_ = platform::testing::LiveCoreAudioObjects();
    allocations_ = platform::testing::LiveCoTaskAllocations();
    std::string error;
    backend_ = platform::pulse::CreatePulseBackend(&error);
    ASSERT_NE(backend_, nullptr) << error;
    platform::InstallAudioBackend(backend_);
    ASSERT_EQ(CoCreateInstance(platform::CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                               platform::IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(enumerator_.Put())),
              S_OK);
  }

  void TearDown() override {
    if (!OnPrivateServer()) {
      return;
    }
    enumerator_.Reset();
    platform::InstallAudioBackend(nullptr);
    backend_.reset();
    EXPECT_EQ(platform::testing::LiveCoreAudioObjects(), objects_)
        << "a platform object was not released";
    EXPECT_EQ(platform::testing::LiveCoTaskAllocations(), allocations_)
        << "a CoTaskMem block leaked";
    EXPECT_EQ(platform::pulse::testing::LiveConnections(), 0) << "a main-loop thread is left";
  }

  // The endpoint with this id, from the active endpoints of the flow.
  HRESULT Endpoint(EDataFlow flow, const std::string& id, IMMDevice** device) {
    Ref<IMMDeviceCollection> collection;
    HRESULT result = enumerator_->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.Put());
    if (FAILED(result)) {
      return result;
    }
    UINT count = 0;
    collection->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
      Ref<IMMDevice> candidate;
      result = collection->Item(i, candidate.Put());
      if (FAILED(result)) {
        return result;
      }
      if (IdOf(candidate.get()) == id) {
        *device = candidate.get();
        (*device)->AddRef();
        return S_OK;
      }
    }
    return E_NOTFOUND;
  }

  // A 16-bit stream at the endpoint's own rate and channel count.
  HRESULT Open(EDataFlow flow, const std::string& id, DWORD streamFlags, Stream* stream) {
    Ref<IMMDevice> device;
    HRESULT result = Endpoint(flow, id, device.Put());
    if (FAILED(result)) {
      return result;
    }
    result = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, stream->client.PutVoid());
    if (FAILED(result)) {
      return result;
    }
    WAVEFORMATEX* mix = nullptr;
    result = stream->client->GetMixFormat(&mix);
    if (FAILED(result)) {
      return result;
    }
    stream->format = Pcm16(mix->nSamplesPerSec, mix->nChannels);
    CoTaskMemFree(mix);
    result = stream->client->Initialize(AUDCLNT_SHAREMODE_SHARED, streamFlags, 0, 0,
                                        &stream->format, nullptr);
    if (FAILED(result)) {
      return result;
    }
    stream->client->GetBufferSize(&stream->bufferFrames);
    if (flow == eRender && (streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) == 0) {
      return stream->client->GetService(IID_IAudioRenderClient, stream->render.PutVoid());
    }
    return stream->client->GetService(IID_IAudioCaptureClient, stream->capture.PutVoid());
  }

  HRESULT OpenLoopback(const std::string& sink, Stream* stream) {
    return Open(eRender, sink, AUDCLNT_STREAMFLAGS_LOOPBACK, stream);
  }

  // Reads every waiting packet into `samples` (and counts them); the result of the last call.
  static HRESULT Drain(IAudioCaptureClient* capture, uint16_t channels,
                       std::vector<int16_t>* samples, int* packets = nullptr) {
    std::vector<CapturedPacket> read;
    const HRESULT result = DrainPackets(capture, channels, samples, &read);
    if (packets != nullptr) {
      *packets += static_cast<int>(read.size());
    }
    return result;
  }

  // Polls until the stream delivers its first packet (a PulseAudio null sink that has been idle
  // takes up to its 2 s block time to pick up a new latency).
  static bool WaitUntilFlowing(IAudioCaptureClient* capture, double timeoutMs = 5000) {
    bool failed = false;
    const bool answered = Eventually(
        [&] {
          UINT32 next = 0;
          failed = FAILED(capture->GetNextPacketSize(&next));
          return failed || next > 0;
        },
        static_cast<int>(timeoutMs));
    return answered && !failed;
  }

  std::shared_ptr<AudioBackend> backend_;
  Ref<IMMDeviceEnumerator> enumerator_;

 private:
  int objects_ = 0;
  int allocations_ = 0;
};

}  // namespace sonavel::test::pulse

#endif  // SONAVEL_TESTS_UNIT_PLATFORM_PULSE_PULSE_BACKEND_FIXTURE_H_
