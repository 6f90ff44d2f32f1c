// Many captures of one sink in one process, as hosts that record a device for several
// consumers do: every capture gets its blocks, none is starved by the others.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <sstream>

#include "e2e/pulse/pulse_e2e_fixture.h"

namespace sonavel::test::pulse {
namespace {

using ConcurrentCapturesTest = PulseEndToEndTest;

constexpr size_t kCaptures = 8;
constexpr size_t kWindowBlocks = 300;  // 3 s of 10 ms blocks
// A loose bound: a loaded machine may delay a capture thread, never starve it.
constexpr size_t kLeastBlocks = kWindowBlocks * 7 / 10;

TEST_F(ConcurrentCapturesTest, EightCapturesOfOneSinkEachGetTheirBlocks) {
  const char* const sink = "sonavel_sink_b";
  std::array<BlockCollector, kCaptures> collectors;
  std::array<SonavelInterface, kCaptures> captures;
  for (size_t i = 0; i < kCaptures; ++i) {
    ASSERT_EQ(StartCapture(captures[i], sink, 0, 0, &collectors[i]), kCaptureOk) << "capture " << i;
  }
  ModulePlayer player(440.0, 0.5);
  ASSERT_TRUE(player.Start(1));  // the second output device: sonavel_sink_b

  auto counts = [&] {
    std::array<size_t, kCaptures> blocks{};
    for (size_t i = 0; i < kCaptures; ++i) {
      blocks[i] = collectors[i].Blocks();
    }
    return blocks;
  };
  auto describe = [](const std::array<size_t, kCaptures>& blocks) {
    std::ostringstream text;
    for (size_t count : blocks) {
      text << count << ' ';
    }
    return text.str();
  };
  // Every capture has started to deliver (an idle null sink may take 2 s to wake up).
  EXPECT_TRUE(Eventually(
      [&] {
        const auto blocks = counts();
        return *std::min_element(blocks.begin(), blocks.end()) > 0;
      },
      8000))
      << "blocks per capture: " << describe(counts());

  // Over the time the first capture takes for 3 s of blocks, each of the others gets most of them.
  const auto before = counts();
  ASSERT_TRUE(Eventually(
      [&] {
        const auto blocks = counts();
        for (size_t i = 0; i < kCaptures; ++i) {
          if (blocks[i] - before[i] >= kWindowBlocks) {
            return true;
          }
        }
        return false;
      },
      10000));
  const auto after = counts();
  std::array<size_t, kCaptures> window{};
  for (size_t i = 0; i < kCaptures; ++i) {
    window[i] = after[i] - before[i];
  }
  std::printf("blocks per capture in the window: %s\n", describe(window).c_str());
  for (size_t i = 0; i < kCaptures; ++i) {
    EXPECT_GE(window[i], kLeastBlocks) << "capture " << i << "; all: " << describe(window);
  }
  player.Stop();
  for (SonavelInterface& capture : captures) {
    EXPECT_EQ(capture.StopLoopback(), kCaptureOk);
    EXPECT_EQ(capture.UnInit(), kCaptureOk);
  }
}

}  // namespace
}  // namespace sonavel::test::pulse
