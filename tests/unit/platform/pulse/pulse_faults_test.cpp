// Faults on the private server: devices that leave, a server that dies, a server that does not
// answer. Affected calls fail with AUDCLNT_E_DEVICE_INVALIDATED within a second and no call
// blocks longer than that.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "platform/pulse/pulse_capture_stream.h"
#include "platform/pulse/pulse_session_volume.h"
#include "unit/platform/pulse/pulse_backend_fixture.h"

namespace sonavel::test::pulse {
namespace {

// Polls `call` until it fails; the milliseconds that took, or a negative value on a timeout.
double MillisecondsUntilFailure(const std::function<HRESULT()>& call, HRESULT* failure,
                                double timeoutMs = 3000) {
  const Clock::time_point start = Clock::now();
  // The timeout is looked at between calls, so it cannot cut short a call that blocks. Such a call
  // makes the measured time longer.
  while (MillisecondsSince(start) < timeoutMs) {
    const HRESULT result = call();
    // Success codes other than S_OK, such as S_FALSE, also keep the polling going. The caller's
    // `failure` is written only here and keeps its old value on a timeout.
    if (FAILED(result)) {
      *failure = result;
      return MillisecondsSince(start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1.0;
}

// Runs `call` and checks that it returned quickly.
template <class Call>
HRESULT Timed(const Call& call, double limitMs = 1000) {
  // The time is taken after the call has returned, so a slow call is reported as a failure while
  // one that never returns would hold up the test. The expectation is not fatal, and the caller
  // still gets the result to check.
  const Clock::time_point start = Clock::now();
  const HRESULT result = call();
  EXPECT_LT(MillisecondsSince(start), limitMs) << "a call blocked";
  return result;
}

TEST_F(PulseBackendTest, UnloadingTheSinkInvalidatesItsStreamsWithinASecond) {
  // The test loads a sink of its own to unload, which leaves the server's standing sinks in place.
  TemporarySink sink("sonavel_sink_gone");
  ASSERT_TRUE(sink.loaded());
  Stream loopback;
  ASSERT_EQ(OpenLoopback(sink.name(), &loopback), S_OK);
  Stream render;
  ASSERT_EQ(Open(eRender, sink.name(), 0, &render), S_OK);
  // The device and its volume are obtained while the sink exists, because activation fails once it
  // has gone. The checks after the unload need objects that outlived their sink.
  Ref<IMMDevice> device;
  ASSERT_EQ(Endpoint(eRender, sink.name(), device.Put()), S_OK);
  Ref<IAudioEndpointVolume> volume;
  ASSERT_EQ(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, volume.PutVoid()),
            S_OK);
  ASSERT_EQ(loopback.client->Start(), S_OK);
  ASSERT_EQ(render.client->Start(), S_OK);
  // Packets must be arriving before the sink is removed. Otherwise the failure below could come
  // from a client that never worked.
  ASSERT_TRUE(WaitUntilFlowing(loopback.capture.get()));

  sink.Unload();
  HRESULT failure = S_OK;
  // The default timeout of 3000 ms is longer than the limit of 1000 ms on purpose. A loss noticed
  // after 1400 ms passes the first check and fails the second, and so is told apart from one that
  // was never noticed.
  const double elapsed = MillisecondsUntilFailure(
      [&] {
        UINT32 next = 0;
        return loopback.capture->GetNextPacketSize(&next);
      },
      &failure);
  ASSERT_GE(elapsed, 0.0) << "the loopback client never noticed";
  EXPECT_LT(elapsed, 1000.0);
  EXPECT_EQ(failure, AUDCLNT_E_DEVICE_INVALIDATED);

  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  EXPECT_EQ(loopback.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
            AUDCLNT_E_DEVICE_INVALIDATED);
  // The loopback client reads its stream's own connection and may hear of the loss first; the
  // others hear of it from the server's device events, within the same second.
  UINT32 padding = 0;
  // The inner check limits each single call and the outer one the whole wait. This second starts
  // after the loopback client has noticed, not at the unload.
  EXPECT_GE(MillisecondsUntilFailure(
                [&] { return Timed([&] { return render.client->GetCurrentPadding(&padding); }); },
                &failure, 1000),
            0.0)
      << "the render client never noticed";
  // `failure` still holds the loopback client's error if the wait above timed out, so the check on
  // the elapsed time is the one that catches a client that never noticed.
  EXPECT_EQ(failure, AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(render.render->GetBuffer(1, &data), AUDCLNT_E_DEVICE_INVALIDATED);
  // Losing the device takes precedence over the stream's own state: even Stop and Start report it.
  EXPECT_EQ(loopback.client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(loopback.client->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
  float level = 0.0f;
  EXPECT_GE(MillisecondsUntilFailure([&] { return volume->GetMasterVolumeLevelScalar(&level); },
                                     &failure, 1000),
            0.0)
      << "the endpoint volume never noticed";
  EXPECT_EQ(failure, AUDCLNT_E_DEVICE_INVALIDATED);

  Ref<IAudioClient> another;
  // The device object was obtained before the unload, so this shows that an old object does not
  // hand out clients for a sink that has gone.
  EXPECT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, another.PutVoid()),
            AUDCLNT_E_DEVICE_INVALIDATED);
  DWORD state = 0;
  // GetState keeps succeeding and reports the loss as a state, whereas a fresh lookup by name
  // finds nothing.
  EXPECT_EQ(device->GetState(&state), S_OK);
  EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
  Ref<IMMDevice> missing;
  EXPECT_EQ(Endpoint(eRender, sink.name(), missing.Put()), E_NOTFOUND);
}

TEST_F(PulseBackendTest, AServerThatDiesInvalidatesEverythingAndNothingHangs) {
  // Checked before any stream is opened, since without the control the server could be neither
  // killed nor started again.
  ASSERT_NE(std::getenv("SONAVEL_SOUND_SERVER_CONTROL"), nullptr);
  Stream loopback;
  ASSERT_EQ(OpenLoopback("sonavel_sink_a", &loopback), S_OK);
  Stream render;
  ASSERT_EQ(Open(eRender, "sonavel_sink_a", AUDCLNT_STREAMFLAGS_EVENTCALLBACK, &render), S_OK);
  // An auto-reset event that starts unsignaled. It has to be set before Start, which refuses an
  // event-driven client without one.
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(render.client->SetEventHandle(event), S_OK);
  Stream capture;
  ASSERT_EQ(Open(eCapture, "sonavel_source", 0, &capture), S_OK);
  Ref<IMMDevice> device;
  ASSERT_EQ(Endpoint(eRender, "sonavel_sink_a", device.Put()), S_OK);
  ASSERT_EQ(loopback.client->Start(), S_OK);
  ASSERT_EQ(capture.client->Start(), S_OK);
  ASSERT_EQ(render.client->Start(), S_OK);

  ASSERT_TRUE(ControlServer("kill"));
  HRESULT failure = S_OK;
  const double elapsed = MillisecondsUntilFailure(
      [&] {
        UINT32 next = 0;
        return loopback.capture->GetNextPacketSize(&next);
      },
      &failure);
  ASSERT_GE(elapsed, 0.0) << "the loopback client never noticed";
  EXPECT_LT(elapsed, 1000.0);
  EXPECT_EQ(failure, AUDCLNT_E_DEVICE_INVALIDATED);
  // The render client's thread would be waiting for its event: it is woken.
  EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);

  UINT32 frames = 0;
  // Unlike after the unloaded sink, there is no polling here: once the loopback client has seen
  // the server die, the first call on the other streams must fail too.
  EXPECT_EQ(Timed([&] { return capture.capture->GetNextPacketSize(&frames); }),
            AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(Timed([&] { return render.client->GetCurrentPadding(&frames); }),
            AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(Timed([&] { return render.client->Stop(); }), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(Timed([&] { return render.client->Reset(); }), AUDCLNT_E_DEVICE_INVALIDATED);
  Ref<IAudioClient> client;
  EXPECT_EQ(Timed([&] {
              return device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.PutVoid());
            }),
            AUDCLNT_E_DEVICE_INVALIDATED);
  Ref<IMMDeviceCollection> collection;
  // Enumeration concerns no particular device, so a missing server is reported as a service that
  // is not running and not as an invalidated device.
  EXPECT_EQ(Timed([&] {
              return enumerator_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE,
                                                     collection.Put());
            }),
            AUDCLNT_E_SERVICE_NOT_RUNNING);
  const Clock::time_point probe = Clock::now();
  EXPECT_FALSE(platform::pulse::PulseServerAnswers(300));
  EXPECT_LT(MillisecondsSince(probe), 1000.0);
  std::string error;
  // Creating a backend without a server gives null together with a reason, so the caller has
  // something to show.
  EXPECT_EQ(platform::pulse::CreatePulseBackend(&error), nullptr);
  EXPECT_FALSE(error.empty());

  // A new server: the same enumerator finds it again.
  ASSERT_TRUE(ControlServer("start"));
  ASSERT_EQ(enumerator_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.Put()), S_OK);
  UINT count = 0;
  collection->GetCount(&count);
  EXPECT_EQ(count, PactlNames("sinks").size());

  // The streams belong to the dead server and are released while the new one runs. The render
  // client holds the event handle, so it must go before the handle is closed.
  loopback.Release();
  render.Release();
  capture.Release();
  CloseHandle(event);
}

// The process that answers the protocol: SIGSTOP makes it a server that is there but slow.
pid_t ProtocolServerPid() {
  // Under PipeWire the protocol is served by a process of its own, pipewire-pulse. Stopping that
  // one is what silences the server for its clients.
  const std::string name = ServerKind() == "pipewire" ? "pipewire-pulse" : "pulseaudio";
  std::ifstream file(std::string(std::getenv("SONAVEL_SOUND_SERVER_DIR")) + "/pids/" + name);
  pid_t pid = 0;
  // If the file is missing or holds no number, pid is 0, which the caller must refuse.
  file >> pid;
  return pid;
}

TEST_F(PulseBackendTest, AStreamGivenUpBeforeTheServerCreatedItLeavesNoStreamBehind) {
  namespace pulse = platform::pulse;
  const pid_t server = ProtocolServerPid();
  // Must hold before any signal is sent: kill with a pid of 0 would stop the test's own process
  // group.
  ASSERT_GT(server, 0);
  // The connection is opened directly, not through the device interfaces, so that the test can
  // make its round trips on the very connection that carried the request. This and the lookup need
  // a server that still answers, so both come before the stop.
  std::shared_ptr<pulse::Connection> connection = pulse::Connection::Open(
      std::make_shared<pulse::SessionVolumes>(), pulse::CallDeadline(), nullptr);
  ASSERT_NE(connection, nullptr);
  pulse::StreamRequest request;
  ASSERT_EQ(pulse::FindEndpoint(*connection, eRender, "sonavel_sink_a", &request.endpoint,
                                pulse::CallDeadline()),
            pulse::QueryResult::kOk);
  // The endpoint's own rate and channels with 16-bit samples. A period is 10 ms and the buffer ten
  // periods: at 48 kHz, 480 and 4800 frames.
  request.sampleSpec = {PA_SAMPLE_S16LE, request.endpoint.sampleSpec.rate,
                        request.endpoint.sampleSpec.channels};
  request.periodFrames = request.sampleSpec.rate / 100;
  request.bufferFrames = request.periodFrames * 10;
  // Counted while the server still runs, because pactl needs an answer from the same process.
  const size_t before = Lines(Shell("pactl list short source-outputs")).size();

  // The stopped process keeps its socket open, so the request can still be sent but is not read.
  // Create has to give up by its own deadline.
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  std::shared_ptr<pulse::CaptureStream> stream;
  const HRESULT created = pulse::CaptureStream::Create(connection, request, &stream);
  // The server is continued before the result is checked: a failed assertion leaves the test at
  // once and would leave the server stopped for whatever runs next.
  kill(server, SIGCONT);
  ASSERT_EQ(created, AUDCLNT_E_DEVICE_INVALIDATED);
  // The server now creates the stream it was asked for; the client must not keep it. Counted
  // after two round trips on the same connection: the first answer comes after the server
  // handled the creation, the second after it handled what the client sent in return.
  for (int trip = 0; trip < 2; ++trip) {
    pulse::EndpointInfo again;
    ASSERT_EQ(
        pulse::FindEndpoint(*connection, eRender, "sonavel_sink_a", &again, pulse::CallDeadline()),
        pulse::QueryResult::kOk);
  }
  // A stream that the server created late and the client did not delete would make this one more
  // than before.
  EXPECT_EQ(Lines(Shell("pactl list short source-outputs")).size(), before);
}

// A socket that accepts connections and never says a word.
class SilentServer {
 public:
  // Nothing calls accept: the kernel completes connections into the listen queue, so a client
  // connects and then waits for a reply that never comes. The process id in the path keeps test
  // processes that run at the same time apart.
  SilentServer() {
    path_ = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
            "/sonavel-silent-" + std::to_string(::getpid());
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts out zeroed and the last byte is never written, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::unlink(path_.c_str());
    // The steps run in order and stop at the first that fails. The constructor cannot return an
    // error, so a user must check ok() first.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          listen(fd_, 4) == 0;
  }
  // Closing the descriptor does not remove a Unix socket's file, so the path is unlinked as well.
  ~SilentServer() {
    if (fd_ >= 0) {
      close(fd_);
    }
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  // The "unix:" prefix is how PULSE_SERVER names a socket path.
  std::string server() const { return "unix:" + path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// Points PULSE_SERVER at another server for the length of a scope. It changes the environment of
// the whole process, so instances must end in the reverse order of their creation, as scopes do.
class ScopedServerVariable {
 public:
  explicit ScopedServerVariable(const std::string& value) {
    const char* previous = std::getenv("PULSE_SERVER");
    had_ = previous != nullptr;
    if (had_) {
      // Copied, because setenv below may invalidate the pointer that getenv returned.
      previous_ = previous;
    }
    setenv("PULSE_SERVER", value.c_str(), 1);
  }
  ~ScopedServerVariable() {
    if (had_) {
      setenv("PULSE_SERVER", previous_.c_str(), 1);
    } else {
      // A variable that was not set is removed again, not left behind with an empty value.
      unsetenv("PULSE_SERVER");
    }
  }

 private:
  bool had_ = false;
  std::string previous_;
};

TEST(PulseServerProbeTest, AnswersQuicklyAndNeverHangs) {
  SONAVEL_REQUIRE_PRIVATE_SOUND_SERVER();
  EXPECT_TRUE(platform::pulse::PulseServerAnswers(1000));
  {
    // The inner block ends this override before the next one begins, so that `mute` saves the
    // original address.
    ScopedServerVariable nowhere("unix:/nonexistent/sonavel/native");
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(platform::pulse::PulseServerAnswers(1000));
    EXPECT_LT(MillisecondsSince(start), 500.0) << "a missing server is known at once";
  }
  SilentServer silent;
  // Without a listening socket the client would be turned away at once, and the timeouts below
  // would not be exercised.
  ASSERT_TRUE(silent.ok());
  // Declared after `silent`, so it is destroyed first: the variable is restored before the socket
  // it names goes away.
  ScopedServerVariable mute(silent.server());
  Clock::time_point start = Clock::now();
  // Here the connection succeeds and only the answer is missing, so the probe ends by its timeout
  // of 200 ms. The limit of 800 leaves room for a loaded machine.
  EXPECT_FALSE(platform::pulse::PulseServerAnswers(200));
  EXPECT_LT(MillisecondsSince(start), 800.0);
  start = Clock::now();
  std::string error;
  EXPECT_EQ(platform::pulse::CreatePulseBackend(&error), nullptr);
  EXPECT_LT(MillisecondsSince(start), 1500.0);
  EXPECT_NE(error.find("did not answer"), std::string::npos) << error;
  // The failed attempts above must have torn down their connections, including those to the server
  // that never answered.
  EXPECT_EQ(platform::pulse::testing::LiveConnections(), 0);
}

}  // namespace
}  // namespace sonavel::test::pulse
