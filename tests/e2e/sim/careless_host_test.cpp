// Hosts that call the facade from inside its callback, replace the callback while blocks arrive,
// share one object between threads, or fork while capturing.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "e2e/sim/sim_fixture.h"
#include "platform/core_audio/result_codes.h"
#include "support/trace_capture.h"

namespace sonavel {
namespace e2e {
namespace {

using CarelessHostTest = SimEndToEndTest;

// Plays a tone on the speakers and opens a capture of them, not yet started.
void Prepare(SonavelInterface& capture, LoopbackDataCallback callback, int rate = 0) {
  // A failed ASSERT here leaves only this helper: the test that called it goes on and fails at a
  // later check. A rate of 0 keeps the device's own rate, and the callback is registered before
  // the device is chosen, so a test need only call StartLoopback.
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440)), sim::kNoPlayer);
  ASSERT_EQ(capture.Init(), kCaptureOk);
  ASSERT_EQ(capture.SetLoopBackSampleRate(rate), kCaptureOk);
  ASSERT_EQ(capture.RegisterDataCallBackFun(std::move(callback)), kCaptureOk);
  ASSERT_EQ(capture.SetLoopbackDevice(0), kCaptureOk);
}

TEST_F(CarelessHostTest, InitAndUnInitFromTheCallbackAreRefusedAndTheCaptureGoesOn) {
  SonavelInterface capture;
  std::atomic<int> blocks{0};
  std::atomic<long> initResult{-1};
  std::atomic<long> unInitResult{-1};
  std::atomic<long> copyUnInitResult{-1};
  Prepare(capture, [&](char*, int, int64_t, int64_t) -> long {
    // Runs on the third block only, so the capture is well under way when the calls are made.
    // Waiting below for ten blocks then shows that delivery went on after the two refusals and
    // after the copy was let go.
    if (blocks.fetch_add(1) == 2) {
      initResult = capture.Init();
      unInitResult = capture.UnInit();
      // A copy made here shares the capture; letting it go drops only its share.
      SonavelInterface copy(capture);
      copyUnInitResult = copy.UnInit();
    }
    return 0;
  });
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(Eventually([&] { return blocks.load() >= 10; }));
  EXPECT_EQ(initResult.load(), kCaptureCalledFromCallback);
  EXPECT_EQ(unInitResult.load(), kCaptureCalledFromCallback);
  EXPECT_EQ(copyUnInitResult.load(), kCaptureOk);
  LoopbackStatus status{};
  EXPECT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackCapturing);
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

// The state a callback uses, flagged when it is entered after its replacement returned.
struct CallbackState {
  // Set by the test only once the call that registers the replacement has returned. Setting it
  // earlier would count calls that are still legitimate as late ones.
  std::atomic<bool> retired{false};
  std::atomic<int> calls{0};
  // Points at a counter local to the test, so a count outlives this state. It has no default, so
  // it must be set before the state is handed to a registered callback.
  std::atomic<int>* lateCalls;
};

// The returned function holds its own share of the state, so the state lives as long as any copy
// of the function does, even after the test has dropped its pointer.
LoopbackDataCallback CallbackOn(std::shared_ptr<CallbackState> state) {
  return [state](char*, int length, int64_t, int64_t) -> long {
    if (state->retired.load()) {
      state->lateCalls->fetch_add(1);
    }
    state->calls.fetch_add(1);
    return length;
  };
}

TEST_F(CarelessHostTest, ReplacingTheCallbackWhileBlocksArriveNeverEntersTheOldOne) {
  SonavelInterface capture;
  std::atomic<int> lateCalls{0};
  std::atomic<int> rawCalls{0};
  auto first = std::make_shared<CallbackState>();
  first->lateCalls = &lateCalls;
  Prepare(capture, CallbackOn(first));
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(Eventually([&] { return first->calls.load() >= 2; }));

  // Each callback's state is heap memory freed right after its replacement returned: a block
  // that still reached it would be a use after free (and counted as a late call).
  std::shared_ptr<CallbackState> current = first;
  // Rounds 3, 7 and so on up to 39 take the raw-pointer path, ten of the forty; the others swap
  // one shared-state callback for the next. The short sleeps vary where in a block's delivery the
  // swap falls.
  for (int round = 0; round < 40; ++round) {
    auto next = std::make_shared<CallbackState>();
    next->lateCalls = &lateCalls;
    if (round % 4 == 3) {
      // A plain lambda over a raw pointer into memory freed afterwards.
      auto* counter = new std::atomic<int>(0);
      ASSERT_EQ(capture.RegisterDataCallBackFun([counter, &rawCalls](char*, int, int64_t, int64_t) {
        counter->fetch_add(1);
        rawCalls.fetch_add(1);
        return 0L;
      }),
                kCaptureOk);
      // The raw lambda has replaced the current callback by now, so a call to the old one is late
      // from here on, before the next one is even registered.
      current->retired = true;
      platform::Sleep(3);
      ASSERT_EQ(capture.RegisterDataCallBackFun(CallbackOn(next)), kCaptureOk);
      // The delete must stay after the registration that replaces the lambda: until that call
      // returns, a block may still be inside the lambda using the counter.
      delete counter;
    } else {
      ASSERT_EQ(capture.RegisterDataCallBackFun(CallbackOn(next)), kCaptureOk);
      current->retired = true;
    }
    current = next;
    platform::Sleep(2);
  }
  // Two calls on the last callback show that delivery survived all the swaps, so the silence
  // checked next comes from the empty function and not from a capture that had already died.
  ASSERT_TRUE(Eventually([&] { return current->calls.load() >= 2; }));
  // The empty function stops delivery for good.
  ASSERT_EQ(capture.RegisterDataCallBackFun(LoopbackDataCallback()), kCaptureOk);
  current->retired = true;
  // The wait is on the engine because no callback is left to count blocks. It also lets the
  // delivered count settle before it is read, and the second wait then shows that blocks without a
  // callback do not raise it.
  ASSERT_TRUE(EngineDeliversMore(5));
  EXPECT_EQ(lateCalls.load(), 0);
  LoopbackCounters counters{};
  ASSERT_EQ(capture.GetLoopbackCounters(counters), kCaptureOk);
  const uint64_t delivered = counters.blocksDelivered;
  EXPECT_GT(delivered, 0u);
  ASSERT_TRUE(EngineDeliversMore(3));
  ASSERT_EQ(capture.GetLoopbackCounters(counters), kCaptureOk);
  EXPECT_EQ(counters.blocksDelivered, delivered);
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(CarelessHostTest, TheCallbackCanReplaceItselfAndFinishesItsOwnCallFirst) {
  SonavelInterface capture;
  std::atomic<int> lateCalls{0};
  auto second = std::make_shared<CallbackState>();
  second->lateCalls = &lateCalls;
  std::atomic<int> firstCalls{0};
  std::atomic<bool> capturesIntact{true};
  // Small captures, kept inside the function object itself: replacing it in place would
  // overwrite them while the call still runs.
  int marker = 1234;
  // This pointer is copied into the function object while marker itself is captured by reference.
  // Comparing the two after the replacement shows whether the captures survived, as overwriting
  // either would make them differ or the value change.
  int* const markerAddress = &marker;
  Prepare(capture, [&, markerAddress](char*, int, int64_t, int64_t) -> long {
    if (firstCalls.load() > 0) {
      lateCalls.fetch_add(1);  // replaced in the previous call: must not come back
    }
    firstCalls.fetch_add(1);
    // Unlike Init and UnInit, registering from inside the callback is allowed. The new function
    // takes over from the next block, which is why the first one must be entered exactly once.
    const long result = capture.RegisterDataCallBackFun(CallbackOn(second));
    if (result != kCaptureOk || markerAddress != &marker || *markerAddress != 1234) {
      capturesIntact = false;
    }
    return 0;
  });
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(Eventually([&] { return second->calls.load() >= 5; }));
  EXPECT_EQ(firstCalls.load(), 1);
  EXPECT_TRUE(capturesIntact.load());
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

// A device initialises COM for the thread that made it, and undoes that only when it is
// destroyed on the same thread. A host thread whose capture was closed elsewhere ends its own
// COM use, as the host would.
void EndComOnThisThread() {
  // CoInitializeEx returns S_OK only for a thread's first use; S_FALSE means COM was already in
  // use and adds one more reference. Each turn therefore releases twice, once for its own call and
  // once for an older one. With two left over, the count goes 2, 3, 1, then 2, 0, then S_OK makes
  // it 1 and the last call ends it at 0.
  while (platform::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) != S_OK) {
    platform::CoUninitialize();
    platform::CoUninitialize();
  }
  platform::CoUninitialize();
}

// Four threads call one object in random order; every interleaving must leave memory intact
// (the sanitizer builds check) and release everything at the end.
TEST_F(CarelessHostTest, FourThreadsSharingOneObjectCorruptNothing) {
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::Tone(440)), sim::kNoPlayer);
  for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::atomic<int> blocks{0};
    SonavelInterface shared;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
      threads.emplace_back([&shared, &blocks, seed, t] {
        // Seeds 1 to 6 give 17 to 20, 34 to 37 and so on up to 102 to 105, so no two threads share
        // a sequence. The calls each thread makes repeat from run to run; how the threads
        // interleave does not.
        std::mt19937 random(seed * 17 + t);
        for (int step = 0; step < 60; ++step) {
          int value = 0;
          char name[128];
          char id[128];
          LoopbackStatus status{};
          LoopbackCounters counters{};
          // Values 3 and 4 both start the capture, making a start twice as likely as most other
          // calls, and 13 falls to the default. Results are ignored because another thread may
          // change the state between two calls, so a refusal is as valid as a success.
          switch (random() % 14) {
            case 0:
              shared.Init();
              break;
            case 1:
              shared.UnInit();
              break;
            case 2:
              // Indices 0 and 1 are the speakers and headphones; 2 lies past them, so some choices
              // name no device.
              shared.SetLoopbackDevice(static_cast<int>(random() % 3));
              break;
            case 3:
            case 4:
              shared.StartLoopback();
              break;
            case 5:
              shared.StopLoopback();
              break;
            case 6:
              shared.RegisterDataCallBackFun(
                  [&blocks](char*, int, int64_t, int64_t) -> long { return blocks.fetch_add(1); });
              break;
            case 7:
              shared.RegisterDataCallBackFun(LoopbackDataCallback());
              break;
            case 8:
              shared.GetLoopbackDeviceNum(value);
              shared.LoopbackDeviceName(0, name, id);
              break;
            case 9:
              shared.SetLoopBackSampleRate(random() % 2 == 0 ? 0 : 16000);
              shared.SetLoopBackChannels(static_cast<int>(random() % 3));
              break;
            case 10:
              shared.GetLoopBackSampleRate(value);
              shared.GetLoopBackChannels(value);
              shared.GetLoopBackSampleDepth(value);
              break;
            case 11:
              shared.GetLoopbackStatus(status);
              shared.GetLoopbackCounters(counters);
              break;
            case 12: {
              // The copy shares the capture, so this start acts on the same stream the other
              // threads are using, and the copy's destructor then runs among their calls. The
              // default case does the same through assignment to an existing object.
              SonavelInterface copy(shared);
              copy.StartLoopback();
              break;
            }
            default: {
              SonavelInterface other;
              other = shared;
              other.GetLoopBackSampleDepth(value);
              break;
            }
          }
          if (random() % 4 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 4));
          }
        }
        EndComOnThisThread();
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    // The threads may have left the object in any state, and UnInit must succeed from each. They
    // are joined first, so nothing can reopen a stream while the open ones are counted down to
    // zero.
    EXPECT_EQ(shared.UnInit(), kCaptureOk);
    EXPECT_TRUE(Eventually([] { return sim::Engine().OpenStreams() == 0; }));
  }
}

TEST_F(CarelessHostTest, ASlowCallbacksLossesAreCountedAndReported) {
  test::TraceCapture trace;
  SonavelInterface capture;
  Prepare(capture, [](char*, int, int64_t, int64_t) -> long {
    // Blocks cover 10 ms, so a 50 ms callback takes in about a fifth of what is played. At 48 kHz
    // that is 480 frames handled while 2400 arrive, and the backlog soon overflows.
    platform::Sleep(50);
    return 0;
  });
  sim::Engine().ResetCounters();
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  EXPECT_TRUE(trace.WaitFor("frames dropped: the host's callback is too slow", 5000));
  LoopbackCounters counters{};
  ASSERT_TRUE(Eventually(
      [&] {
        return capture.GetLoopbackCounters(counters) == kCaptureOk &&
               counters.framesDroppedHostTooSlow >= 4800;
      },
      5000));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  // Read again after the stop, when the count no longer moves, so that it can be compared with the
  // engine's own total.
  ASSERT_EQ(capture.GetLoopbackCounters(counters), kCaptureOk);
  EXPECT_GT(counters.blocksDelivered, 0u);
  EXPECT_EQ(counters.framesDroppedByDevice, 0u);
  // Every frame the engine dropped for this client is counted, but those dropped after the
  // last packet was read (at most its buffer: 100 ms).
  const sim::Counters engine = sim::Engine().GetCounters(sim::kSpeakersId);
  // With 9600 frames dropped by the engine, a count from 4800 to 9600 passes. The allowance is
  // added on the left because subtracting it from a smaller unsigned total would wrap.
  EXPECT_LE(counters.framesDroppedHostTooSlow, engine.framesDropped);
  EXPECT_GE(counters.framesDroppedHostTooSlow + 4800, engine.framesDropped);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(CarelessHostTest, ALostDeviceIsToldFromSilence) {
  BlockCollector collector;
  SonavelInterface capture;
  Prepare(capture, collector.Callback());
  LoopbackStatus status{-1, -1};
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackIdle);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(3));
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackCapturing);

  ASSERT_TRUE(sim::Engine().Unplug(sim::kSpeakersId));
  // Each poll overwrites status, so after the wait it holds the reading that ended it. Waiting for
  // any state but capturing lets a wrong final state fail at once in the check below, not as a
  // timeout.
  ASSERT_TRUE(Eventually([&] {
    return capture.GetLoopbackStatus(status) == kCaptureOk && status.state != kLoopbackCapturing;
  }));
  EXPECT_EQ(status.state, kLoopbackDeviceLost);
  EXPECT_EQ(status.lastPlatformResult, static_cast<long>(AUDCLNT_E_DEVICE_INVALIDATED));
  // The stop still succeeds, and the status keeps saying why the capture ended.
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
  EXPECT_EQ(status.state, kLoopbackDeviceLost);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(CarelessHostTest, AReleaseBufferFailureIsRetriedAndOnlyAPersistentOneEndsTheCapture) {
  {
    test::TraceCapture trace;
    BlockCollector collector;
    SonavelInterface capture;
    Prepare(capture, collector.Callback());
    ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
    ASSERT_TRUE(collector.WaitForBlocks(3));
    // Injected only after blocks have arrived, so the fault hits a running capture and not its
    // start. The 1 makes a single call fail; the -1 used further down keeps the call failing until
    // ClearFaults.
    sim::Engine().InjectFault("IAudioCaptureClient::ReleaseBuffer", E_FAIL, 1);
    EXPECT_TRUE(trace.WaitFor("IAudioCaptureClient::ReleaseBuffer failed (hr=0x80004005)"));
    // Counted after the trace has reported the failure, so the ten further blocks can only have
    // come after it.
    const size_t blocks = collector.Blocks();
    EXPECT_TRUE(collector.WaitForBlocks(blocks + 10)) << "the capture did not go on";
    LoopbackStatus status{};
    ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
    EXPECT_EQ(status.state, kLoopbackCapturing);
    EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
    ASSERT_EQ(capture.GetLoopbackStatus(status), kCaptureOk);
    EXPECT_EQ(status.state, kLoopbackStopped);
    LoopbackCounters counters{};
    ASSERT_EQ(capture.GetLoopbackCounters(counters), kCaptureOk);
    // Both counts are unsigned, so a zero sum means that neither the device nor the host lost a
    // frame to the retried release.
    EXPECT_EQ(counters.framesDroppedByDevice + counters.framesDroppedHostTooSlow, 0u);
    EXPECT_EQ(capture.UnInit(), kCaptureOk);
  }
  sim::Engine().ClearFaults();
  {
    BlockCollector collector;
    SonavelInterface capture;
    Prepare(capture, collector.Callback());
    ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
    ASSERT_TRUE(collector.WaitForBlocks(3));
    sim::Engine().InjectFault("IAudioCaptureClient::ReleaseBuffer", E_FAIL, -1);
    LoopbackStatus status{};
    ASSERT_TRUE(Eventually([&] {
      return capture.GetLoopbackStatus(status) == kCaptureOk && status.state != kLoopbackCapturing;
    }));
    EXPECT_EQ(status.state, kLoopbackFailed);
    EXPECT_EQ(status.lastPlatformResult, static_cast<long>(E_FAIL));
    sim::Engine().ClearFaults();
    EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
    EXPECT_EQ(capture.UnInit(), kCaptureOk);
  }
}

TEST_F(CarelessHostTest, ADefensiveStopBeforeTheFirstStartLeavesTheStreamReady) {
  BlockCollector collector;
  SonavelInterface capture;
  Prepare(capture, collector.Callback());
  // Stopping an opened but unstarted capture succeeds and keeps the device chosen, so the start
  // below needs no second SetLoopbackDevice.
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  EXPECT_TRUE(collector.WaitForBlocks(3));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

TEST_F(CarelessHostTest, NoCallbackEverComesWithoutData) {
  // At 1000 Hz a 10 ms block is only 10 frames, where a rate converter still filling up could most
  // easily have nothing to hand over. The 0 covers the path at the device's own rate.
  for (const int rate : {1000, 8000, 0}) {
    SCOPED_TRACE(rate);
    BlockCollector collector;
    SonavelInterface capture;
    Prepare(capture, collector.Callback(), rate);
    ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
    ASSERT_TRUE(collector.WaitForBlocks(20));
    EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
    for (const int length : collector.Lengths()) {
      ASSERT_GT(length, 0);
    }
    EXPECT_EQ(capture.UnInit(), kCaptureOk);
    // Prepare starts a new tone each round; without this, the tones of earlier rounds would go on
    // playing under the next.
    sim::Engine().StopAll(sim::kSpeakersId);
  }
}

#ifndef _WIN32
TEST_F(CarelessHostTest, AForkedChildsCallsFailAtOnce) {
  BlockCollector collector;
  SonavelInterface capture;
  Prepare(capture, collector.Callback());
  ASSERT_EQ(capture.StartLoopback(), kCaptureOk);
  ASSERT_TRUE(collector.WaitForBlocks(3));

  // Only the calling thread exists in the child. Waiting there for the capture thread, or for a
  // lock it held at the fork, would never end, so the calls have to notice the new process first.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Only async-signal-safe work would be strictly right here; the calls must return at once
    // without touching the parent's threads or locks.
    int code = 0;
    int value = 0;
    LoopbackStatus status{};
    // Each check owns one bit, so the exit code tells which failed: 5 would mean StopLoopback and
    // GetLoopbackStatus. All five add up to 31, which fits an exit status. UnInit alone is
    // expected to succeed in the child.
    if (capture.StopLoopback() != kCaptureForkedProcess)
      code |= 1;
    if (capture.GetLoopBackSampleDepth(value) != kCaptureForkedProcess)
      code |= 2;
    if (capture.GetLoopbackStatus(status) != kCaptureForkedProcess)
      code |= 4;
    if (capture.Init() != kCaptureForkedProcess)
      code |= 8;
    if (capture.UnInit() != kCaptureOk)
      code |= 16;
    // Leaves without running destructors or exit handlers, so the child neither tears down its
    // copy of the capture nor carries on with the remaining tests.
    _exit(code);
  }
  int status = 0;
  pid_t waited = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        // WNOHANG makes this a poll, so a child that hangs shows up as a failed wait and does not
        // block the test run.
        waited = waitpid(child, &status, WNOHANG);
        return waited != 0;
      },
      10000))
      << "the child hangs";
  if (waited == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  // A child killed by a signal has no exit code, so a crash is caught here before the code is
  // read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's capture is unaffected.
  const size_t blocks = collector.Blocks();
  EXPECT_TRUE(collector.WaitForBlocks(blocks + 3));
  EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
  EXPECT_EQ(capture.UnInit(), kCaptureOk);
}

#endif  // _WIN32

}  // namespace
}  // namespace e2e
}  // namespace sonavel
