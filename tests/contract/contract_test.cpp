// The contract every backend honours below the Core Audio objects: one table of cases, run
// against each backend (the executables contract_sim_tests and contract_pulse_tests). The
// answers a backend may give differently are listed in docs/design-notes.md ("Allowed
// deviations") and checked in the cases marked there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "contract/contract_backend.h"
#include "platform/core_audio/application_loopback.h"
#include "platform/core_audio/core_audio.h"
#include "platform/core_audio/objects.h"
#include "support/com_ref.h"
#include "support/eventually.h"
#include "support/failing_allocations.h"
#include "support/wave_format.h"

namespace sonavel::test::contract {
namespace {

using namespace platform;  // NOLINT: the platform's names read as the platform's
using test::FailingAllocations;

// Runs small call sequences against the installed backend and compares the result code each one
// ends with to a fixed expected code. The fixture installs the backend, counts live objects and
// task memory, and opens one enumerator; the case table reaches endpoints through it, mostly by
// way of Open, IsSupported, WithService and WithPacket. TearDown then requires both counts to be
// back where they started, so a case that leaks fails even when its answer was right. A last test
// repeats one open sequence with a different allocation failing each time, under the same leak
// check.
class ContractTest : public ::testing::Test {
 public:
  void SetUp() override {
    backend_ = MakeBackendUnderTest();
    std::string reason;
    if (!backend_->SetUp(&reason)) {
      // TearDown runs even after a skip, and the null pointer tells it that nothing was installed
      // and there is nothing to count.
      backend_.reset();
      GTEST_SKIP() << reason;
    }
    // Both counts are taken before the enumerator exists, so TearDown has to drop the enumerator
    // before it compares them.
    objects_ = platform::testing::LiveCoreAudioObjects();
    allocations_ = platform::testing::LiveCoTaskAllocations();
    ASSERT_EQ(platform::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                         IID_IMMDeviceEnumerator, enumerator_.PutVoid()),
              S_OK);
  }

  void TearDown() override {
    if (!backend_) {
      return;
    }
    enumerator_.Reset();
    // Compared without waiting: objects must be gone as soon as their last reference is released.
    // Only the backend's own check below is given time.
    EXPECT_EQ(platform::testing::LiveCoreAudioObjects(), objects_) << "an object was not released";
    EXPECT_EQ(platform::testing::LiveCoTaskAllocations(), allocations_) << "task memory leaked";
    backend_->TearDown();
    // Lives outside the lambda so that the reason from the last failed attempt reaches the failure
    // message.
    std::string what;
    EXPECT_TRUE(Eventually([&] { return backend_->NothingLeft(&what); })) << what;
  }

  const char* BackendName() const { return backend_->Name(); }
  // Gives the pure virtual a body so that the fixture is a concrete class; the classes made by
  // TEST_P and TEST_F override it.
  void TestBody() override {}

  // Returns the failing call's code instead of asserting, so a case can use it as its answer. The
  // device reference ends with this function, so the client has to work without the caller holding
  // its device.
  HRESULT Client(const std::string& id, IAudioClient** client) {
    Ref<IMMDevice> device;
    if (HRESULT hr = enumerator_->GetDevice(Wide(id).c_str(), device.Put()); FAILED(hr)) {
      return hr;
    }
    return device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                            reinterpret_cast<void**>(client));
  }

  // The endpoint's own rate and channels in 16-bit PCM (what it delivers as it is).
  WAVEFORMATEX OwnFormat(IAudioClient* client) {
    WAVEFORMATEX* mix = nullptr;
    EXPECT_EQ(client->GetMixFormat(&mix), S_OK);
    // The rate and channel count are copied out before the mix format, which is task memory owned
    // by the caller, is freed.
    const WAVEFORMATEX own = Pcm16(mix->nSamplesPerSec, mix->nChannels);
    CoTaskMemFree(mix);
    return own;
  }

  // An initialised client of `kind` on the backend's endpoints, in the endpoint's own format.
  enum class Kind { kLoopback, kCapture, kRender, kEventRender };
  void Open(Kind kind, Ref<IAudioClient>* client) {
    // Only kCapture uses the capture endpoint; a loopback stream is opened on the render endpoint
    // whose sound it records.
    const bool render = kind != Kind::kCapture;
    ASSERT_EQ(
        Client(render ? backend_->RenderEndpoint() : backend_->CaptureEndpoint(), client->Put()),
        S_OK);
    const WAVEFORMATEX format = OwnFormat(client->get());
    // kRender and kCapture need no flag. kEventRender gets the event flag but no event handle,
    // which EventDrivenStartWithoutAnEvent relies on.
    const DWORD flags = kind == Kind::kLoopback      ? AUDCLNT_STREAMFLAGS_LOOPBACK
                        : kind == Kind::kEventRender ? AUDCLNT_STREAMFLAGS_EVENTCALLBACK
                                                     : 0;
    ASSERT_EQ((*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 0, 0, &format, nullptr), S_OK);
  }

  // Public, like the enumerator, because the cases are free lambdas that are handed the fixture by
  // reference.
  std::unique_ptr<BackendUnderTest> backend_;
  Ref<IMMDeviceEnumerator> enumerator_;

 protected:
  // Starting values rather than an assumed zero, so that something left by an earlier test in the
  // process is not blamed on this one.
  int objects_ = 0;
  int allocations_ = 0;
};

// ---- The cases: one operation, one answer, the same on every backend ------------------------

struct Case {
  // Also becomes the test's name in GoogleTest, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  std::function<HRESULT(ContractTest&)> run;
  HRESULT expected;
};

// Asks a client that was never initialised, while a second client holds an open stream on the same
// endpoint, so the answer may depend neither on Initialize nor on the endpoint being unused.
HRESULT IsSupported(ContractTest& test, const WAVEFORMATEX& format) {
  Ref<IAudioClient> client;
  test.Open(ContractTest::Kind::kRender, &client);
  Ref<IAudioClient> fresh;
  if (HRESULT hr = test.Client(test.backend_->RenderEndpoint(), fresh.Put()); FAILED(hr)) {
    return hr;
  }
  WAVEFORMATEX* closest = nullptr;
  const HRESULT hr = fresh->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &format, &closest);
  if (hr == S_FALSE) {
    // The suggestion is itself a format the endpoint delivers as it is.
    WAVEFORMATEX* again = nullptr;
    // S_FALSE must come with a suggestion, which the caller frees; every other answer, success or
    // failure, must leave the pointer null.
    EXPECT_NE(closest, nullptr);
    EXPECT_EQ(fresh->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, closest, &again), S_OK);
    CoTaskMemFree(closest);
  } else {
    EXPECT_EQ(closest, nullptr);
  }
  return hr;
}

// Opens a client of the given kind, fetches one service from it and returns what the body returns.
// A failing GetService becomes the case's answer. The body only borrows the two pointers: the
// service and then the client are released when this function returns.
template <class Service>
HRESULT WithService(ContractTest& test, ContractTest::Kind kind, const IID& iid,
                    const std::function<HRESULT(IAudioClient*, Service*)>& body) {
  Ref<IAudioClient> client;
  test.Open(kind, &client);
  Ref<Service> service;
  if (HRESULT hr = client->GetService(iid, service.PutVoid()); FAILED(hr)) {
    return hr;
  }
  return body(client.get(), service.get());
}

// Reads a packet from a started capture client (the capture endpoint delivers all the time).
HRESULT WithPacket(ContractTest& test,
                   const std::function<HRESULT(IAudioCaptureClient*, UINT32)>& body) {
  return WithService<IAudioCaptureClient>(
      test, ContractTest::Kind::kCapture, IID_IAudioCaptureClient,
      [&](IAudioClient* client, IAudioCaptureClient* capture) {
        EXPECT_EQ(client->Start(), S_OK);
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        // AUDCLNT_S_BUFFER_EMPTY is a success code, so FAILED would not catch it; the code below
        // compares with S_OK. If no packet arrives in time, this value is returned and matches no
        // expected answer in the table.
        HRESULT hr = AUDCLNT_S_BUFFER_EMPTY;
        EXPECT_TRUE(Eventually([&] {
          hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
          return hr != AUDCLNT_S_BUFFER_EMPTY;
        }));
        if (hr != S_OK) {
          return hr;
        }
        // The body runs while the packet is still out. Its answer is kept first, because the
        // release and stop that follow are cleanup and must not replace it.
        const HRESULT result = body(capture, frames);
        capture->ReleaseBuffer(frames);
        client->Stop();
        return result;
      });
}

const Case kCases[] = {
    // Buffers handed out and given back in order.
    {"CaptureReleaseWithoutGetBuffer",
     [](ContractTest& t) {
       // The stream is never started, so no packet can be out. Even a release of zero frames is
       // then out of order, whereas with a packet out it succeeds, as
       // CaptureReleaseOfNothingKeepsThePacket shows.
       return WithService<IAudioCaptureClient>(
           t, ContractTest::Kind::kLoopback, IID_IAudioCaptureClient,
           [](IAudioClient*, IAudioCaptureClient* capture) { return capture->ReleaseBuffer(0); });
     },
     AUDCLNT_E_OUT_OF_ORDER},
    {"CaptureGetBufferTwice",
     [](ContractTest& t) {
       // WithPacket already holds the first packet, so this single call is the second GetBuffer.
       return WithPacket(t, [](IAudioCaptureClient* capture, UINT32) {
         BYTE* data = nullptr;
         UINT32 frames = 0;
         DWORD flags = 0;
         return capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
       });
     },
     AUDCLNT_E_OUT_OF_ORDER},
    {"CaptureReleaseOfAPartOfThePacket",
     [](ContractTest& t) {
       return WithPacket(t, [](IAudioCaptureClient* capture, UINT32 frames) {
         // A packet is released whole or not at all: of 480 frames, 479 are refused. The packet
         // must have at least two frames, since a release of zero is accepted.
         return capture->ReleaseBuffer(frames - 1);
       });
     },
     AUDCLNT_E_INVALID_SIZE},
    {"CaptureReleaseOfNothingKeepsThePacket",
     [](ContractTest& t) {
       return WithPacket(t, [](IAudioCaptureClient* capture, UINT32 frames) {
         // Releasing zero frames ends the read without consuming it, so the next GetBuffer must
         // offer a packet of the same length. That second read leaves the packet out again for
         // WithPacket to release.
         EXPECT_EQ(capture->ReleaseBuffer(0), S_OK);
         BYTE* data = nullptr;
         UINT32 again = 0;
         DWORD flags = 0;
         EXPECT_EQ(capture->GetBuffer(&data, &again, &flags, nullptr, nullptr), S_OK);
         EXPECT_EQ(again, frames);
         return S_OK;
       });
     },
     S_OK},
    {"RenderGetBufferZeroTwice",
     [](ContractTest& t) {
       return WithService<IAudioRenderClient>(t, ContractTest::Kind::kRender,
                                              IID_IAudioRenderClient,
                                              [](IAudioClient*, IAudioRenderClient* render) {
                                                BYTE* data = nullptr;
                                                // A request for zero frames succeeds and still
                                                // counts as a buffer taken, so the same request
                                                // straight after it is out of order.
                                                EXPECT_EQ(render->GetBuffer(0, &data), S_OK);
                                                return render->GetBuffer(0, &data);
                                              });
     },
     AUDCLNT_E_OUT_OF_ORDER},
    {"RenderReleaseWithoutGetBuffer",
     [](ContractTest& t) {
       return WithService<IAudioRenderClient>(
           t, ContractTest::Kind::kRender, IID_IAudioRenderClient,
           [](IAudioClient*, IAudioRenderClient* render) { return render->ReleaseBuffer(0, 0); });
     },
     AUDCLNT_E_OUT_OF_ORDER},
    {"RenderReleaseOfMoreThanWasTaken",
     [](ContractTest& t) {
       return WithService<IAudioRenderClient>(t, ContractTest::Kind::kRender,
                                              IID_IAudioRenderClient,
                                              [](IAudioClient*, IAudioRenderClient* render) {
                                                BYTE* data = nullptr;
                                                EXPECT_EQ(render->GetBuffer(10, &data), S_OK);
                                                // Ten frames were taken, so eleven is one more than
                                                // the release may write.
                                                return render->ReleaseBuffer(11, 0);
                                              });
     },
     AUDCLNT_E_INVALID_SIZE},
    {"RenderReleaseWithAnUnknownFlag",
     [](ContractTest& t) {
       return WithService<IAudioRenderClient>(
           t, ContractTest::Kind::kRender, IID_IAudioRenderClient,
           [](IAudioClient*, IAudioRenderClient* render) {
             BYTE* data = nullptr;
             EXPECT_EQ(render->GetBuffer(10, &data), S_OK);
             // The frame count matches what was taken, leaving the flag as the only thing to
             // refuse: discontinuity is reported by capture and means nothing on a render release.
             return render->ReleaseBuffer(10, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
           });
     },
     E_INVALIDARG},
    {"RenderGetBufferLargerThanTheBuffer",
     [](ContractTest& t) {
       return WithService<IAudioRenderClient>(t, ContractTest::Kind::kRender,
                                              IID_IAudioRenderClient,
                                              [](IAudioClient* client, IAudioRenderClient* render) {
                                                UINT32 frames = 0;
                                                EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
                                                BYTE* data = nullptr;
                                                // Measured from the size the stream reports, so it
                                                // is one frame over the whole buffer whatever length
                                                // the backend chose.
                                                return render->GetBuffer(frames + 1, &data);
                                              });
     },
     AUDCLNT_E_BUFFER_TOO_LARGE},
    // Formats: the endpoint's own rate and channels are exact; other well-formed formats get
    // the closest match; formats outside the platform's range are refused.
    {"OwnRateAndChannelsIn16Bit",
     [](ContractTest& t) {
       // This client only supplies the format; IsSupported puts the question to clients of its
       // own.
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->RenderEndpoint(), client.Put()), S_OK);
       return IsSupported(t, t.OwnFormat(client.get()));
     },
     S_OK},
    {"ARateTheEndpointDoesNotDeliver",
     [](ContractTest& t) { return IsSupported(t, Pcm16(11025, 2)); }, S_FALSE},
    {"FiveHundredHertz", [](ContractTest& t) { return IsSupported(t, Pcm16(500, 2)); },
     AUDCLNT_E_UNSUPPORTED_FORMAT},
    {"TwentyChannels", [](ContractTest& t) { return IsSupported(t, Pcm16(48000, 20)); },
     AUDCLNT_E_UNSUPPORTED_FORMAT},
    {"InitializeInAFormatNotDelivered",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->RenderEndpoint(), client.Put()), S_OK);
       // The same format for which IsFormatSupported answers S_FALSE. Initialize neither converts
       // nor falls back to the closest match, so a caller must adopt the suggestion first.
       const WAVEFORMATEX format = Pcm16(11025, 2);
       return client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                 &format, nullptr);
     },
     AUDCLNT_E_UNSUPPORTED_FORMAT},
    // The client's states.
    {"InitializeTwice",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       t.Open(ContractTest::Kind::kLoopback, &client);
       // Same flags, durations and format as in Open, so only the client's state can cause the
       // refusal.
       const WAVEFORMATEX format = t.OwnFormat(client.get());
       return client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                 &format, nullptr);
     },
     AUDCLNT_E_ALREADY_INITIALIZED},
    {"ServiceBeforeInitialize",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->RenderEndpoint(), client.Put()), S_OK);
       Ref<IAudioCaptureClient> capture;
       UINT32 frames = 0;
       EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
       return client->GetService(IID_IAudioCaptureClient, capture.PutVoid());
     },
     AUDCLNT_E_NOT_INITIALIZED},
    {"StartTwice",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       t.Open(ContractTest::Kind::kLoopback, &client);
       EXPECT_EQ(client->Start(), S_OK);
       // The answer is kept while the stream is stopped. The refused second Start must leave it
       // running, so the first Stop gives S_OK and the next, on a stopped stream, S_FALSE.
       const HRESULT hr = client->Start();
       EXPECT_EQ(client->Stop(), S_OK);
       EXPECT_EQ(client->Stop(), S_FALSE);
       return hr;
     },
     AUDCLNT_E_NOT_STOPPED},
    {"ResetWhileStarted",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       t.Open(ContractTest::Kind::kLoopback, &client);
       EXPECT_EQ(client->Start(), S_OK);
       // Reset is refused only because the stream runs: after Stop the same call must succeed.
       const HRESULT hr = client->Reset();
       EXPECT_EQ(client->Stop(), S_OK);
       EXPECT_EQ(client->Reset(), S_OK);
       return hr;
     },
     AUDCLNT_E_NOT_STOPPED},
    {"ResetWhileARenderBufferIsOut",
     [](ContractTest& t) {
       return WithService<IAudioRenderClient>(
           t, ContractTest::Kind::kRender, IID_IAudioRenderClient,
           [](IAudioClient* client, IAudioRenderClient* render) {
             BYTE* data = nullptr;
             EXPECT_EQ(render->GetBuffer(10, &data), S_OK);
             const HRESULT hr = client->Reset();
             // Nothing was written to the ten frames, so they are given back as silence. The
             // refused Reset must have left the buffer out, or this release would be out of order.
             EXPECT_EQ(render->ReleaseBuffer(10, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
             return hr;
           });
     },
     AUDCLNT_E_BUFFER_OPERATION_PENDING},
    {"EventDrivenStartWithoutAnEvent",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       t.Open(ContractTest::Kind::kEventRender, &client);
       // Initialize accepts the event flag without a handle; its absence is reported here, at
       // Start.
       return client->Start();
     },
     AUDCLNT_E_EVENTHANDLE_NOT_SET},
    {"EventHandleOnAStreamWithoutEvents",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       t.Open(ContractTest::Kind::kLoopback, &client);
       // A real event, so the refusal comes from the stream having been opened without the event
       // flag, not from a bad handle.
       HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
       const HRESULT hr = client->SetEventHandle(event);
       CloseHandle(event);
       return hr;
     },
     AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED},
    {"LoopbackOnACaptureEndpoint",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->CaptureEndpoint(), client.Put()), S_OK);
       // The endpoint's own format, so that the endpoint's direction is the only thing wrong with
       // the call.
       const WAVEFORMATEX format = t.OwnFormat(client.get());
       return client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                 &format, nullptr);
     },
     AUDCLNT_E_WRONG_ENDPOINT_TYPE},
    {"RenderServiceOnALoopbackStream",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       t.Open(ContractTest::Kind::kLoopback, &client);
       Ref<IAudioRenderClient> render;
       // The stream sits on a render endpoint, but loopback makes it a capture stream, so it has
       // no render service.
       return client->GetService(IID_IAudioRenderClient, render.PutVoid());
     },
     AUDCLNT_E_WRONG_ENDPOINT_TYPE},
    {"ABufferLongerThanTwoSeconds",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->RenderEndpoint(), client.Put()), S_OK);
       const WAVEFORMATEX format = t.OwnFormat(client.get());
       // Durations are in units of 100 ns: two seconds are 20,000,000, and this is one unit more.
       return client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 20000001,
                                 0, &format, nullptr);
     },
     AUDCLNT_E_BUFFER_SIZE_ERROR},
    {"ExclusiveMode",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->RenderEndpoint(), client.Put()), S_OK);
       const WAVEFORMATEX format = t.OwnFormat(client.get());
       return client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 0, 0, &format, nullptr);
     },
     AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED},
    {"NullFormat",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->RenderEndpoint(), client.Put()), S_OK);
       return client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, nullptr, nullptr);
     },
     E_POINTER},
    {"UnknownEndpointId",
     [](ContractTest& t) {
       Ref<IMMDevice> device;
       return t.enumerator_->GetDevice(L"no-such-endpoint", device.Put());
     },
     E_NOTFOUND},
    {"UnknownInterface",
     [](ContractTest& t) {
       Ref<IMMDevice> device;
       EXPECT_EQ(t.enumerator_->GetDevice(Wide(t.backend_->RenderEndpoint()).c_str(), device.Put()),
                 S_OK);
       Ref<IUnknown> object;
       // The interface exists, but a clock is a service of an initialised client and cannot be
       // activated from a device.
       return device->Activate(IID_IAudioClock, CLSCTX_ALL, nullptr, object.PutVoid());
     },
     E_NOINTERFACE},
    // One application's sound: our extension interfaces answer alike on every backend.
    {"SessionLoopbackRefusesSessionZeroAndUnknownFlags",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->RenderEndpoint(), client.Put()), S_OK);
       Ref<ISonavelSessionLoopback> session;
       EXPECT_EQ(client->QueryInterface(IID_ISonavelSessionLoopback, session.PutVoid()), S_OK);
       // One fault per call: first a non-zero session with an unknown flag, then session zero with
       // no flags.
       EXPECT_EQ(session->SetLoopbackSession(1, 0x8), E_INVALIDARG);
       return session->SetLoopbackSession(0, 0);
     },
     E_INVALIDARG},
    {"SessionLoopbackOfASessionThatDoesNotPlay",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->RenderEndpoint(), client.Put()), S_OK);
       Ref<ISonavelSessionLoopback> session;
       EXPECT_EQ(client->QueryInterface(IID_ISonavelSessionLoopback, session.PutVoid()), S_OK);
       // Choosing a session does not check that it plays. That is found out by Initialize, which
       // gives SONAVEL_E_SESSION_ENDED.
       EXPECT_EQ(session->SetLoopbackSession(0xFFFFFFF0u, SONAVEL_SESSION_FOLLOW_APPLICATION),
                 S_OK);
       const WAVEFORMATEX format = t.OwnFormat(client.get());
       return client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                 &format, nullptr);
     },
     SONAVEL_E_SESSION_ENDED},
    {"SessionLoopbackNeedsTheLoopbackFlag",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(t.backend_->RenderEndpoint(), client.Put()), S_OK);
       Ref<ISonavelSessionLoopback> session;
       EXPECT_EQ(client->QueryInterface(IID_ISonavelSessionLoopback, session.PutVoid()), S_OK);
       EXPECT_EQ(session->SetLoopbackSession(1, 0), S_OK);
       const WAVEFORMATEX format = t.OwnFormat(client.get());
       // The missing loopback flag must be what is reported, whether or not session 1 is playing.
       return client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &format, nullptr);
     },
     E_INVALIDARG},
    {"SessionLoopbackAfterInitialize",
     [](ContractTest& t) {
       Ref<IAudioClient> client;
       t.Open(ContractTest::Kind::kLoopback, &client);
       Ref<ISonavelSessionLoopback> session;
       EXPECT_EQ(client->QueryInterface(IID_ISonavelSessionLoopback, session.PutVoid()), S_OK);
       // The session has to be chosen before Initialize; an open stream cannot be switched to
       // another.
       return session->SetLoopbackSession(1, 0);
     },
     AUDCLNT_E_ALREADY_INITIALIZED},
    {"SessionListWithoutItsPointers",
     [](ContractTest& t) {
       Ref<IMMDevice> device;
       EXPECT_EQ(t.enumerator_->GetDevice(Wide(t.backend_->RenderEndpoint()).c_str(), device.Put()),
                 S_OK);
       Ref<IAudioSessionManager> manager;
       EXPECT_EQ(device->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr, manager.PutVoid()),
                 S_OK);
       Ref<ISonavelAudioSessionList> list;
       EXPECT_EQ(manager->QueryInterface(IID_ISonavelAudioSessionList, list.PutVoid()), S_OK);
       SONAVEL_AUDIO_SESSION* sessions = nullptr;
       UINT count = 0;
       // The complete call shows that the list works, so the refusal below comes from the null
       // pointer. The array is task memory that the caller frees, and TearDown would count it as a
       // leak.
       EXPECT_EQ(list->GetPlayingSessions(&sessions, &count), S_OK);
       CoTaskMemFree(sessions);
       return list->GetPlayingSessions(nullptr, &count);
     },
     E_POINTER},
    // A device that goes away: every client on it fails the same way.
    {"EndpointRemovedWhileStreaming",
     [](ContractTest& t) {
       const std::string id = t.backend_->AddRemovableRenderEndpoint();
       EXPECT_FALSE(id.empty());
       Ref<IAudioClient> client;
       EXPECT_EQ(t.Client(id, client.Put()), S_OK);
       const WAVEFORMATEX format = t.OwnFormat(client.get());
       EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                    &format, nullptr),
                 S_OK);
       Ref<IAudioCaptureClient> capture;
       EXPECT_EQ(client->GetService(IID_IAudioCaptureClient, capture.PutVoid()), S_OK);
       EXPECT_EQ(client->Start(), S_OK);
       t.backend_->RemoveRenderEndpoint(id);
       UINT32 padding = 0;
       // A backend may notice the removal a little later, so this waits for the first answer other
       // than S_OK. From then on, each call must give the exact code at once.
       EXPECT_TRUE(Eventually([&] { return client->GetCurrentPadding(&padding) != S_OK; }));
       UINT32 frames = 0;
       EXPECT_EQ(capture->GetNextPacketSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
       // The stream was never stopped, so Start would normally give AUDCLNT_E_NOT_STOPPED; the
       // lost device takes precedence.
       EXPECT_EQ(client->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
       return client->GetCurrentPadding(&padding);
     },
     AUDCLNT_E_DEVICE_INVALIDATED},
};

class ContractCaseTest : public ContractTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ContractCaseTest, AnswersAsThePlatformDoes) {
  const Case& c = GetParam();
  // The references a case holds are locals of its lambda and are gone when run returns, before
  // TearDown counts live objects.
  EXPECT_EQ(c.run(*this), c.expected) << c.name << " on " << BackendName();
}

INSTANTIATE_TEST_SUITE_P(Contract, ContractCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

// Out of memory anywhere below an object's method gives E_OUTOFMEMORY, never an exception,
// and leaks nothing: the n-th allocation of the calling thread fails, for n = 1, 2, ... until
// the whole sequence succeeds.
class OutOfMemoryTest : public ContractTest {};

TEST_F(OutOfMemoryTest, EveryCallFailsCleanlyWhateverAllocationFails) {
  // Built before any allocation is made to fail, because the string's own allocation would throw
  // outside the calls under test.
  const std::wstring id = Wide(backend_->RenderEndpoint());
  const auto sequence = [&]() -> HRESULT {
    Ref<IMMDeviceEnumerator> enumerator;
    HRESULT hr = platform::CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                            IID_IMMDeviceEnumerator, enumerator.PutVoid());
    if (FAILED(hr)) {
      return hr;
    }
    Ref<IMMDeviceCollection> devices;
    // The collection is not used afterwards; the call is here so that its allocations take their
    // turn at failing.
    if (FAILED(hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.Put()))) {
      return hr;
    }
    Ref<IMMDevice> device;
    if (FAILED(hr = enumerator->GetDevice(id.c_str(), device.Put()))) {
      return hr;
    }
    Ref<IAudioClient> client;
    if (FAILED(hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.PutVoid()))) {
      return hr;
    }
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(hr = client->GetMixFormat(&mix))) {
      return hr;
    }
    const WAVEFORMATEX format = Pcm16(mix->nSamplesPerSec, mix->nChannels);
    // Freed before Initialize, so that an early return from there does not leave task memory
    // behind.
    CoTaskMemFree(mix);
    if (FAILED(hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0,
                                       &format, nullptr))) {
      return hr;
    }
    Ref<IAudioCaptureClient> capture;
    if (FAILED(hr = client->GetService(IID_IAudioCaptureClient, capture.PutVoid()))) {
      return hr;
    }
    return S_OK;
  };
  bool succeeded = false;
  int refused = 0;
  for (int failing = 1; failing < 2000 && !succeeded; ++failing) {
    HRESULT hr = E_FAIL;
    {
      // The scope ends the failures before the assertion runs, since building its message may
      // allocate too.
      FailingAllocations failure(failing);
      hr = sequence();
    }
    ASSERT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY)
        << "allocation " << failing << " failing gave 0x" << std::hex << hr;
    // The first success ends the loop. If the sequence makes 40 allocations and each failure is
    // reported, runs 1 to 40 are refused and run 41, whose failure is never reached, succeeds with
    // refused at 40.
    succeeded = hr == S_OK;
    refused += hr == E_OUTOFMEMORY ? 1 : 0;
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(refused, 10) << "the sequence allocates: failures must have been met";
}

}  // namespace
}  // namespace sonavel::test::contract
