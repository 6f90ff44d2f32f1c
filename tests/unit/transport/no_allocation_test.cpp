// Counts every operator new of this test binary, to show that blocks after the first one
// allocate nothing on any path of the transport.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>

#include "transport/audio_process_transport.h"
#include "unit/transport/pcm_blocks.h"

namespace {

std::atomic<long> g_allocations{0};

void* CountedAllocation(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return CountedAllocation(size);
}
void* operator new[](std::size_t size) {
  return CountedAllocation(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAllocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace sonavel {
namespace {

struct PathCase {
  const char* name;
  int rate;
  int channels;
  uint8_t deviceChannels;
  uint32_t deviceRate;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class NoAllocationTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(NoAllocationTest, BlocksAfterTheFirstAllocateNothing) {
  const PathCase& c = GetParam();
  AudioProcessTransport transport;
  transport.SetSampleRate(c.rate);
  transport.SetChannels(c.channels);
  long delivered = 0;
  transport.SetCallback([&delivered](char*, int, int64_t, int64_t) -> long { return ++delivered; });
  const uint32_t frames = c.deviceRate / 100;
  std::vector<std::vector<int16_t>> blocks;
  for (int b = 0; b < 50; ++b) {
    blocks.push_back(test::ToneBlock(frames, c.deviceRate,
                                     std::vector<double>(c.deviceChannels, 997.0), 0.5,
                                     uint64_t{frames} * b));
  }
  test::Deliver(transport, blocks[0], c.deviceChannels, c.deviceRate);

  const long before = g_allocations.load();
  for (size_t b = 1; b < blocks.size(); ++b) {
    test::Deliver(transport, blocks[b], c.deviceChannels, c.deviceRate);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  // A pair the transport cannot convert delivers nothing (never an empty block).
  EXPECT_EQ(delivered, c.channels > 2 ? 0 : 50);
}

INSTANTIATE_TEST_SUITE_P(Transport, NoAllocationTest,
                         ::testing::Values(PathCase{"PassThrough", 0, 0, 2, 48000},
                                           PathCase{"StereoToMono", 48000, 1, 2, 48000},
                                           PathCase{"MonoToStereo", 48000, 2, 1, 48000},
                                           PathCase{"UnsupportedPair", 48000, 6, 2, 48000},
                                           PathCase{"ResampleToMono", 16000, 1, 2, 48000},
                                           PathCase{"ResampleToStereo", 16000, 2, 2, 48000},
                                           PathCase{"Resample441To48", 48000, 2, 2, 44100}),
                         [](const ::testing::TestParamInfo<PathCase>& test) {
                           return std::string(test.param.name);
                         });

}  // namespace
}  // namespace sonavel
