// The fixture of the end-to-end tests: the simulated engine installed as the process's backend,
// reset to its default set-up, and after every test a check that nothing the library obtained
// was left behind.
#ifndef SONAVEL_TESTS_E2E_SIM_SIM_FIXTURE_H_
#define SONAVEL_TESTS_E2E_SIM_SIM_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/kernel/kernel.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"
#include "sonavel/sonavel.h"
#include "support/block_collector.h"
#include "support/elapsed.h"
#include "support/eventually.h"
#include "support/leak_check.h"

namespace sonavel {
namespace e2e {

namespace sim = platform::sim;

using test::BlockCollector;
using test::Eventually;
using test::Now100ns;
using test::StartCapture;

class SimEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { leaks_.Begin(); }

  void TearDown() override {
    // Threads end asynchronously after their owners signalled them; give them a moment.
    EXPECT_TRUE(Eventually([] { return test::LibraryThreads() == 0; }))
        << test::LibraryThreads() << " threads still running";
    leaks_.ExpectNothingLeft();
#ifndef _WIN32  // the system keeps no count of the threads that initialised COM
    EXPECT_EQ(platform::testing::ComInitializedThreads(), 0);
#endif
    sim::Engine().Reset();
  }

 private:
  test::SimLeakCheck leaks_;
};

// Returns once the engine has queued `packets` more packets to the endpoint's capture streams
// (false after a few seconds): the device has moved on by that much. A check that nothing
// reaches the host waits on this, not on a fixed time.
inline bool EngineDeliversMore(uint64_t packets, const std::string& endpoint = sim::kSpeakersId) {
  const uint64_t from = sim::Engine().GetCounters(endpoint).packetsDelivered;
  return Eventually(
      [&] { return sim::Engine().GetCounters(endpoint).packetsDelivered >= from + packets; });
}

// A stereo signal whose frame n carries n: the low 16 bits on the left, the high on the right.
inline std::vector<int16_t> CountingStereo(uint32_t frames) {
  std::vector<int16_t> samples(2 * size_t{frames});
  for (uint32_t n = 0; n < frames; ++n) {
    samples[2 * n] = static_cast<int16_t>(n & 0xFFFF);
    samples[2 * n + 1] = static_cast<int16_t>(n >> 16);
  }
  return samples;
}

inline uint32_t FrameCount(const std::vector<int16_t>& stereo, size_t frame) {
  return static_cast<uint16_t>(stereo[2 * frame]) |
         (static_cast<uint32_t>(static_cast<uint16_t>(stereo[2 * frame + 1])) << 16);
}

}  // namespace e2e
}  // namespace sonavel

#endif  // SONAVEL_TESTS_E2E_SIM_SIM_FIXTURE_H_
