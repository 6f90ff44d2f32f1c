// Counts every operator new of this test binary, and every malloc outside the sanitizer builds
// (whose runtimes own malloc) and outside Windows, to show that blocks after the first one allocate
// nothing on any path of the transport, inside the converters included.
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

// glibc's malloc can be replaced this way; the Windows C runtime's (msvcrt.dll) cannot, and
// there only operator new is counted.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(__clang__) && \
    !defined(_WIN32)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, std::size_t alignment, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  *p = __libc_memalign(alignment, size);
  return *p == nullptr ? 12 : 0;
}
}
#endif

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
  CaptureConverter converter;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class NoAllocationTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(NoAllocationTest, BlocksAfterTheFirstAllocateNothing) {
  const PathCase& c = GetParam();
  AudioProcessTransport transport;
  transport.SetConverter(c.converter);
  transport.SetSampleRate(c.rate);
  transport.SetChannels(c.channels);
  // With timestamps on: the path that does the most per block.
  transport.SetTimestamps(true);
  long delivered = 0;
  int64_t lastPosition = -1;
  transport.SetCallback([&](char*, int, int64_t, int64_t position) -> long {
    lastPosition = position;
    return ++delivered;
  });
  const uint32_t frames = c.deviceRate / 100;
  std::vector<std::vector<int16_t>> blocks;
  for (int b = 0; b < 300; ++b) {
    blocks.push_back(test::ToneBlock(frames, c.deviceRate,
                                     std::vector<double>(c.deviceChannels, 997.0), 0.5,
                                     uint64_t{frames} * b));
  }
  const auto deliver = [&](size_t b) {
    transport.OnRecordedBlockTime(static_cast<int64_t>(b) * 100000);
    test::Deliver(transport, blocks[b], c.deviceChannels, c.deviceRate);
  };
  deliver(0);

  // soxr grows its own buffers while its first second of audio goes through it; from then on it
  // allocates nothing either.
  const size_t warmUpBlocks = c.converter == kConverterSoxr ? 100 : 1;
  long before = g_allocations.load();
  for (size_t b = 1; b < blocks.size(); ++b) {
    if (b == warmUpBlocks) {
      before = g_allocations.load();
    }
    deliver(b);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  if (delivered > 1) {
    EXPECT_GT(lastPosition, 0);
  }
  // Delivered blocks, one per device block where the device's blocks are 10 ms; a pair the
  // transport cannot convert delivers nothing (never an empty block).
  if (c.channels > 2) {
    EXPECT_EQ(delivered, 0);
  } else if (frames * 100 == c.deviceRate) {
    EXPECT_EQ(delivered, 300);
  } else {
    EXPECT_GE(delivered, 298);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, NoAllocationTest,
    ::testing::Values(PathCase{"PassThrough", 0, 0, 2, 48000, kConverterSincFastest},
                      PathCase{"StereoToMono", 48000, 1, 2, 48000, kConverterSincFastest},
                      PathCase{"MonoToStereo", 48000, 2, 1, 48000, kConverterSincFastest},
                      PathCase{"UnsupportedPair", 48000, 6, 2, 48000, kConverterSincFastest},
                      PathCase{"Rebuffered22050", 22050, 2, 2, 22050, kConverterSincFastest},
                      PathCase{"ResampleToMono", 16000, 1, 2, 48000, kConverterSincFastest},
                      PathCase{"ResampleToStereo", 16000, 2, 2, 48000, kConverterSincFastest},
                      PathCase{"Resample441To48", 48000, 2, 2, 44100, kConverterSincFastest},
                      PathCase{"Resample441To16", 16000, 1, 2, 44100, kConverterSincFastest},
                      PathCase{"Resample441To22050", 22050, 2, 2, 44100, kConverterSincFastest},
                      PathCase{"Resample8kTo48", 48000, 2, 1, 8000, kConverterSincFastest},
                      PathCase{"SoxrToMono", 16000, 1, 2, 48000, kConverterSoxr},
                      PathCase{"SoxrToStereo", 16000, 2, 2, 48000, kConverterSoxr},
                      PathCase{"Soxr441To48", 48000, 2, 2, 44100, kConverterSoxr},
                      PathCase{"Soxr441To22050", 22050, 2, 2, 44100, kConverterSoxr},
                      PathCase{"Soxr8kTo48", 48000, 2, 1, 8000, kConverterSoxr}),
    [](const ::testing::TestParamInfo<PathCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace sonavel
