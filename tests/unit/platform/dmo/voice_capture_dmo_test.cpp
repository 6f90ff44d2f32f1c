/*
 * Runs the echo-cancelling voice capture DMO on a simulated audio backend and checks both the
 * sound it delivers and the result codes it returns. The fixture creates the object and its
 * property store, and after each test checks that no audio object or open stream is left. A test
 * first sets up the simulated room or its players, then calls Start, then pulls 16 kHz mono blocks
 * through Run or straight from ProcessOutput. The simulated engine outlives a single test, so it
 * is reset on the way in and on the way out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "dmo_test_support.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "platform/sim/sim_room.h"

namespace sonavel::platform::dmo::test {
namespace {

using sim::Engine;

// Far-end sound: noise below 8 kHz in bursts of 0.8 s with 0.2 s pauses, as 16 kHz stereo.
std::vector<int16_t> FarEnd(double seconds, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  std::vector<int16_t> out;
  float previous = 0.0f;
  const size_t n = static_cast<size_t>(seconds * 16000);
  for (size_t i = 0; i < n; ++i) {
    const float white = gauss(random);
    float s = 0.5f * (white + previous);  // a gentle low-pass, as speech leans low
    previous = white;
    // One cycle is 16000 samples, or 1 s: positions 0 to 12799 carry noise and 12800 to 15999 are
    // silent. For i = 28800 the remainder is 12800, so the second pause starts at 1.8 s.
    if (i % 16000 >= 12800) {
      s = 0.0f;
    }
    // Clamping comes first because the Gaussian has no upper limit: 1.2 would scale to about
    // 39320, which int16_t cannot hold, while 1.0 gives exactly 32767.
    const auto v = static_cast<int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

class VoiceCaptureDmoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallAudioBackend(sim::CreateSimBackend());
    Engine().Reset();
    // Counted before the DMO exists, so that the comparison in TearDown covers the DMO and
    // whatever it creates.
    objects_ = platform::testing::LiveCoreAudioObjects();
    ASSERT_EQ(CoCreateInstance(CLSID_CWMAudioAEC, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                               reinterpret_cast<void**>(&dmo_)),
              S_OK);
    ASSERT_EQ(dmo_->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store_)), S_OK);
  }
  void TearDown() override {
    // A failed ASSERT in SetUp skips the test body but still runs TearDown, so either pointer may
    // be null here. Both references must be dropped before the counts below are compared.
    if (store_ != nullptr) {
      store_->Release();
    }
    if (dmo_ != nullptr) {
      dmo_->Release();
    }
    platform::testing::ClearDmoFaults();
    EXPECT_EQ(platform::testing::LiveCoreAudioObjects(), objects_);
    // Not every test calls FreeStreamingResources, so this also requires the final Release to
    // close the streams.
    EXPECT_EQ(Engine().OpenStreams(), 0);
    Engine().Reset();
  }

  // The output type must be set before allocation, which otherwise fails with DMO_E_TYPE_NOT_SET.
  // A failed ASSERT in here returns from Start only; the calling test carries on.
  void Start() {
    // The high 16 bits hold the render endpoint's index and the low 16 bits the capture
    // endpoint's.
    ASSERT_EQ(SetIntProperty(store_, MFPKEY_WMAAECMA_DEVICE_INDEXES, (0 << 16) | 0), S_OK);
    ASSERT_EQ(SetOutput16kMono(dmo_), S_OK);
    ASSERT_EQ(dmo_->AllocateStreamingResources(), S_OK);
  }

  // Polls the DMO every 5 ms as the device's thread does, for `seconds` of output.
  HRESULT Run(double seconds, std::vector<int16_t>* out) {
    // 320 bytes hold 160 mono 16-bit samples, which is 10 ms at 16 kHz.
    TestBuffer buffer(320);
    // The target counts on from what `out` already holds, so a second call appends: after 3200
    // samples, Run(5.0) waits for 83200.
    const size_t wanted = out->size() + static_cast<size_t>(seconds * 16000);
    // The limit is generous for slow machines (37 s for 8 s of output) but ends a run whose output
    // has dried up; that run returns E_FAIL.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 4 + 5);
    while (out->size() < wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      DMO_OUTPUT_DATA_BUFFER record{&buffer, 0, 0, 0};
      do {
        DWORD status = 0;
        // Cleared before each call because the loop condition reads it afterwards. Repeating while
        // the flag is set empties the backlog, so a late wake-up does not leave the reader one
        // block further behind.
        record.dwStatus = 0;
        const HRESULT hr = dmo_->ProcessOutput(0, 1, &record, &status);
        if (FAILED(hr)) {
          return hr;
        }
        buffer.Drain(out);
      } while ((record.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0);
    }
    return out->size() >= wanted ? S_OK : E_FAIL;
  }

  IMediaObject* dmo_ = nullptr;
  IDmoPropertyStore* store_ = nullptr;
  int objects_ = 0;
};

// One clock offset serves twice: it configures the simulated room and is the rate the DMO's
// statistics must report.
struct RoomCase {
  const char* name;
  double clockPpm;
};

class EchoRoomTest : public VoiceCaptureDmoTest, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(EchoRoomTest, TheEchoOfTheSpeakersIsRemovedFromTheMicrophone) {
  sim::RoomConfig room;
  room.renderId = sim::kSpeakersId;
  room.echoDelayMs = 40.0;
  room.rt60Ms = 250.0;
  room.echoGainDb = -6.0;
  room.noiseDbfs = -60.0;
  room.clockPpm = GetParam().clockPpm;
  ASSERT_TRUE(sim::SetRoom(sim::kMicrophoneId, room));
  ASSERT_TRUE(Engine().TapOutput(sim::kMicrophoneId, 48000 * 20));
  // Ten seconds of far-end sound are queued against eight seconds of output to be read.
  ASSERT_NE(Engine().Play(sim::kSpeakersId, sim::PcmVector(FarEnd(10.0, 3), 16000, 2, true)),
            sim::kNoPlayer);
  Start();
  std::vector<int16_t> out;
  ASSERT_EQ(Run(8.0, &out), S_OK);
  const std::vector<float> mic = ToFloat(Engine().TappedOutput(sim::kMicrophoneId), 2);
  const std::vector<float> cancelled = ToFloat(out);

  // Echo return loss enhancement over the last two seconds (from 5 s on).
  const double micDb = EnergyDb(mic, 6 * 48000, 8 * 48000);
  // Both windows cover seconds 6 to 8, each at its own rate: from index 288000 at 48 kHz and from
  // 96000 at 16 kHz. The earlier seconds are left out because the canceller needs time to adapt.
  const double outDb = EnergyDb(cancelled, 6 * 16000, 8 * 16000);
  EXPECT_GT(micDb, -40.0);  // the room did make echo
  // 15 dB is a power ratio of about 32: with the microphone at -30 dB, the output may be no louder
  // than -45 dB.
  EXPECT_GE(micDb - outDb, 15.0) << "mic " << micDb << " dB, out " << outDb << " dB";
  RecordProperty("erle_db", std::to_string(micDb - outDb));

  platform::testing::VoiceCaptureStatistics stats;
  ASSERT_TRUE(platform::testing::GetVoiceCaptureStatistics(dmo_, &stats));
  // Eight seconds in 10 ms frames make 800; up to 50 of them, half a second, may lack a reference.
  EXPECT_GE(stats.framesOut, 800u);
  EXPECT_LE(stats.framesWithoutReference, 50u);
  // For the fast microphone any estimate from 90 to 110 ppm passes.
  EXPECT_NEAR(stats.microphoneRatePpm, GetParam().clockPpm, 10.0);
  EXPECT_EQ(dmo_->FreeStreamingResources(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Clocks, EchoRoomTest,
                         ::testing::Values(RoomCase{"SameClock", 0.0},
                                           RoomCase{"MicrophoneFast", 100.0}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(VoiceCaptureDmoTest, WithoutReferenceTheMicrophoneFlowsUncancelled) {
  // Nothing plays: the loopback stream delivers nothing, the microphone's talker goes through
  // (with noise suppression off, as a steady tone would count as noise).
  ASSERT_NE(Engine().Play(sim::kMicrophoneId, sim::Tone(440.0, 0.1)), sim::kNoPlayer);
  ASSERT_EQ(SetIntProperty(store_, MFPKEY_WMAAECMA_FEATR_NS, 0), S_OK);
  Start();
  std::vector<int16_t> out;
  ASSERT_EQ(Run(2.0, &out), S_OK);
  const std::vector<float> heard = ToFloat(out);
  // A sine of amplitude 0.1 has an RMS of about 0.0707, or -23 dB, so the second second of output
  // must lie between about -24.5 and -21.5 dB.
  EXPECT_NEAR(EnergyDb(heard, 16000, 32000), 20.0 * std::log10(0.1 / std::sqrt(2.0)), 1.5);
  platform::testing::VoiceCaptureStatistics stats;
  ASSERT_TRUE(platform::testing::GetVoiceCaptureStatistics(dmo_, &stats));
  EXPECT_EQ(stats.framesWithoutReference, stats.framesOut);
  EXPECT_GE(stats.framesOut, 200u);
}

TEST_F(VoiceCaptureDmoTest, OutputHeldBackComesOutOneBlockAtATimeWithTheIncompleteFlag) {
  Start();
  TestBuffer buffer(320);
  std::vector<int16_t> out;
  DMO_OUTPUT_DATA_BUFFER record{&buffer, 0, 0, 0};
  DWORD status = 0;
  ASSERT_EQ(dmo_->ProcessOutput(0, 1, &record, &status), S_OK);
  buffer.Drain(&out);
  // 80 ms of microphone wait (within the endpoint's 100 ms buffer); each call hands out one
  // 10 ms block and flags the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  int calls = 0;
  do {
    record.dwStatus = 0;
    ASSERT_EQ(dmo_->ProcessOutput(0, 1, &record, &status), S_OK);
    const size_t before = out.size();
    buffer.Drain(&out);
    EXPECT_EQ(out.size() - before, 160u);
    ++calls;
  } while ((record.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0 && calls < 100);
  // 80 ms would fill eight blocks; asking for five leaves room for timing. The cap of 100 ends the
  // loop if the flag never clears.
  EXPECT_GE(calls, 5);
  EXPECT_LT(calls, 100);
  // A full buffer takes nothing and keeps the flag while output waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Setting the length to the full 320 bytes makes the buffer look full without writing any
  // samples.
  ASSERT_EQ(buffer.SetLength(320), S_OK);
  record.dwStatus = 0;
  ASSERT_EQ(dmo_->ProcessOutput(0, 1, &record, &status), S_OK);
  EXPECT_NE(record.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE, 0u);
  EXPECT_EQ(dmo_->FreeStreamingResources(), S_OK);
}

TEST_F(VoiceCaptureDmoTest, AnEndpointLostWhileStreamingFailsProcessOutput) {
  for (const char* lost : {sim::kMicrophoneId, sim::kSpeakersId}) {
    SCOPED_TRACE(lost);
    // Brings back the endpoint unplugged in the previous pass. The same DMO is started again, so
    // the second pass also shows that it can stream after a loss and a FreeStreamingResources.
    Engine().Reset();
    ASSERT_NE(Engine().Play(sim::kSpeakersId, sim::Tone(440.0, 0.1)), sim::kNoPlayer);
    Start();
    std::vector<int16_t> out;
    ASSERT_EQ(Run(0.2, &out), S_OK);
    ASSERT_TRUE(Engine().Unplug(lost));
    // Five seconds is only an upper bound, as Run hands back the first failing result from
    // ProcessOutput unchanged.
    EXPECT_EQ(Run(5.0, &out), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(dmo_->FreeStreamingResources(), S_OK);
  }
  Engine().Reset();
}

TEST_F(VoiceCaptureDmoTest, RefusesWhatItCannotDo) {
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(store_->SetValue(MFPKEY_WMAAECMA_DEVICE_INDEXES, v), E_INVALIDARG);  // wrong type
  EXPECT_EQ(store_->SetValue(MFPKEY_WMAAECMA_DMO_SOURCE_MODE, v), S_OK);
  v.boolVal = VARIANT_FALSE;
  EXPECT_EQ(store_->SetValue(MFPKEY_WMAAECMA_DMO_SOURCE_MODE, v), E_INVALIDARG);  // filter mode
  EXPECT_EQ(SetIntProperty(store_, MFPKEY_WMAAECMA_SYSTEM_MODE, 4), E_INVALIDARG);
  EXPECT_EQ(SetIntProperty(store_, MFPKEY_WMAAECMA_FEATR_NS, 0), S_OK);
  // `v` still holds a VT_BOOL from above, so finding VT_I4 shows that GetValue replaced the type
  // as well as the value.
  ASSERT_EQ(store_->GetValue(MFPKEY_WMAAECMA_FEATR_NS, &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 0);

  EXPECT_EQ(dmo_->AllocateStreamingResources(), DMO_E_TYPE_NOT_SET);
  DMO_MEDIA_TYPE type;
  ASSERT_EQ(MoInitMediaType(&type, sizeof(WAVEFORMATEX)), S_OK);
  // The type has a format block but was never filled in as an audio format, so stream 0 refuses
  // it; stream 1 is refused for its index.
  EXPECT_EQ(dmo_->SetOutputType(0, &type, 0), DMO_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(dmo_->SetOutputType(1, &type, 0), DMO_E_INVALIDSTREAMINDEX);
  EXPECT_EQ(MoFreeMediaType(&type), S_OK);
  EXPECT_EQ(platform::testing::LiveCoTaskAllocations(), 0);

  // An endpoint index past the active endpoints.
  ASSERT_EQ(SetIntProperty(store_, MFPKEY_WMAAECMA_DEVICE_INDEXES, (7 << 16) | 0), S_OK);
  ASSERT_EQ(SetOutput16kMono(dmo_), S_OK);
  // Setting index 7 succeeded, so the index is checked against the endpoints only at allocation.
  // The failure must leave no stream open.
  EXPECT_EQ(dmo_->AllocateStreamingResources(), E_INVALIDARG);
  EXPECT_EQ(Engine().OpenStreams(), 0);

  void* other = nullptr;
  EXPECT_EQ(dmo_->QueryInterface(IID_IMediaBuffer, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(
      CoCreateInstance(IID_IMediaBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject, &other),
      REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace sonavel::platform::dmo::test
