// Cost of one 10 ms block through AudioProcessTransport::OnRecordedData, per path, and of
// libsamplerate's src_process alone on the same block as the reference for the resampling paths;
// then both converters of the transport next to the bare converters (libsamplerate alone, soxr
// alone), block for block in one loop.
//
// Counters: ns_per_block (wall time per block) and realtime_factor (10 ms / time per block).
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "transport/audio_process_transport.h"

namespace {

constexpr int kBlocks = 100;  // one second of audio, delivered round and round

// The tones are 1000 Hz on the first channel and 1500 Hz on the second. Both complete whole cycles
// in one second, so block 99 runs into block 0 without a jump and the endless replay looks like
// one steady signal to a streaming converter.
std::vector<std::vector<int16_t>> ToneBlocks(uint32_t rate, uint8_t channels) {
  const uint32_t frames = rate / 100;
  std::vector<std::vector<int16_t>> blocks(kBlocks, std::vector<int16_t>(frames * channels));
  for (int b = 0; b < kBlocks; ++b) {
    for (uint32_t f = 0; f < frames; ++f) {
      // Time counts across the blocks, not from each block's start, so the phase carries over: at
      // 48 kHz, block 1 begins at frame 480, t = 0.01 s.
      const double t = static_cast<double>(b * frames + f) / rate;
      for (uint8_t c = 0; c < channels; ++c) {
        // A peak of 16000 stays well inside the 16-bit range, so the cast cannot overflow.
        blocks[b][f * channels + c] =
            static_cast<int16_t>(16000 * std::sin(2 * M_PI * (1000.0 + 500.0 * c) * t));
      }
    }
  }
  return blocks;
}

// Wall time of the timed loop, measured here so that the counters read as plain numbers.
class BlockTimer {
 public:
  // The clock starts on construction, so the timer has to be built after the set-up and directly
  // before the loop.
  BlockTimer() : start_(std::chrono::steady_clock::now()) {}
  // Reads the clock when called, so it must directly follow the loop: any clean-up done before it
  // would be charged to the blocks.
  void SetCounters(benchmark::State& state) const {
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    // The floor of 1 keeps the division defined when no iteration ran.
    const double perBlock =
        ns / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["ns_per_block"] = perBlock;
    // 1e7 ns is one 10 ms block: at 50000 ns per block the factor is 200.
    state.counters["realtime_factor"] = 1e7 / perBlock;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Does no work of its own, but hands both arguments to DoNotOptimize so that the compiler must
// produce them.
long Sink(char* data, int length, int64_t, int64_t) {
  benchmark::DoNotOptimize(data);
  benchmark::DoNotOptimize(length);
  return 0;
}

// The host callback alone: what pass-through is measured against.
void BM_CallbackAlone(benchmark::State& state) {
  const auto blocks = ToneBlocks(48000, 2);
  LoopbackDataCallback callback = Sink;
  // Hides the function's target from the optimizer, which could otherwise inline Sink and leave no
  // indirect call to measure.
  benchmark::DoNotOptimize(callback);
  int b = 0;
  const BlockTimer timer;
  for (auto _ : state) {
    // 1920 bytes are 480 frames of 2 channels at 2 bytes each. The callback type takes a mutable
    // pointer; Sink does not write through it, so the const blocks stay as they are.
    callback(reinterpret_cast<char*>(const_cast<int16_t*>(blocks[b].data())), 1920, 0, 0);
    b = (b + 1) % kBlocks;
  }
  timer.SetCounters(state);
}
BENCHMARK(BM_CallbackAlone);

// A rate and channel count of 0 give the pass-through case. One transport serves the whole loop,
// so whatever it keeps between blocks carries on as in a running capture.
void BM_Transport(benchmark::State& state, int rate, int channels, uint32_t deviceRate,
                  uint8_t deviceChannels) {
  const auto blocks = ToneBlocks(deviceRate, deviceChannels);
  const uint32_t frames = deviceRate / 100;
  sonavel::AudioProcessTransport transport;
  transport.SetSampleRate(rate);
  transport.SetChannels(channels);
  transport.SetCallback(Sink);
  uint32_t newMicLevel = 0;
  int b = 0;
  const BlockTimer timer;
  for (auto _ : state) {
    // The third argument is bytes per frame over all channels: 4 for stereo, 2 for mono.
    transport.OnRecordedData(blocks[b].data(), frames, 2 * deviceChannels, deviceChannels,
                             deviceRate, 0, 0, 0, false, newMicLevel);
    b = (b + 1) % kBlocks;
  }
  timer.SetCounters(state);
}
BENCHMARK_CAPTURE(BM_Transport, PassThrough_48kStereo, 0, 0, 48000, 2);
BENCHMARK_CAPTURE(BM_Transport, StereoToMono_48k, 48000, 1, 48000, 2);
BENCHMARK_CAPTURE(BM_Transport, MonoToStereo_48k, 48000, 2, 48000, 1);
BENCHMARK_CAPTURE(BM_Transport, Resample_48kStereo_To_16kMono, 16000, 1, 48000, 2);
BENCHMARK_CAPTURE(BM_Transport, Resample_48kStereo_To_16kStereo, 16000, 2, 48000, 2);
// The one upsampling case: 441 frames in for 480 out per block.
BENCHMARK_CAPTURE(BM_Transport, Resample_44k1Stereo_To_48kStereo, 48000, 2, 44100, 2);

// src_process alone on the same blocks: 1 channel of floats, same converter, streaming, the
// same ratio and output room as the transport gives it.
void BM_SrcProcessAlone(benchmark::State& state, uint32_t rate, uint32_t deviceRate) {
  const auto blocks = ToneBlocks(deviceRate, 1);
  const uint32_t frames = deviceRate / 100;
  std::vector<std::vector<float>> in(kBlocks, std::vector<float>(frames));
  for (int b = 0; b < kBlocks; ++b) {
    for (uint32_t f = 0; f < frames; ++f) {
      // Scales to the range -1 to 1 before the loop, so the conversion to float is not part of the
      // time: 16000 becomes about 0.488.
      in[b][f] = blocks[b][f] / 32768.0f;
    }
  }
  // Twice the expected output plus 300 frames: from 48 to 16 kHz that is 320 + 300 = 620 for about
  // 160 made. Multiplying before dividing keeps the integer result from losing the fraction of the
  // ratio.
  std::vector<float> out(2 * frames * rate / deviceRate + 300);
  int error = 0;
  SRC_STATE* converter = src_new(SRC_SINC_FASTEST, 1, &error);
  if (converter == nullptr) {
    state.SkipWithError(src_strerror(error));
    return;
  }
  SRC_DATA data{};
  // The ratio is output over input: 16000 / 48000 is one third.
  data.src_ratio = static_cast<double>(rate) / deviceRate;
  int b = 0;
  const BlockTimer timer;
  for (auto _ : state) {
    // src_process reports its progress in other fields and moves no pointer, so each round only
    // has to point at the next block.
    data.data_in = in[b].data();
    data.data_out = out.data();
    data.input_frames = frames;
    data.output_frames = static_cast<long>(out.size());
    // 0 says that more input follows, so the converter keeps its filter history and never flushes
    // a tail.
    data.end_of_input = 0;
    src_process(converter, &data);
    benchmark::DoNotOptimize(data.output_frames_gen);
    benchmark::ClobberMemory();
    b = (b + 1) % kBlocks;
  }
  // Taken before src_delete, which keeps the release out of the figure.
  timer.SetCounters(state);
  src_delete(converter);
}
BENCHMARK_CAPTURE(BM_SrcProcessAlone, 48k_To_16k, 16000, 48000);
BENCHMARK_CAPTURE(BM_SrcProcessAlone, 44k1_To_48k, 48000, 44100);

// The two above, block for block in one loop, so that load on the machine weighs on both alike:
// cost_ratio is the transport's time over src_process's time.
void BM_TransportOverSrcProcess(benchmark::State& state, int rate, int channels,
                                uint32_t deviceRate) {
  using Clock = std::chrono::steady_clock;
  const auto blocks = ToneBlocks(deviceRate, 2);
  const uint32_t frames = deviceRate / 100;
  sonavel::AudioProcessTransport transport;
  transport.SetSampleRate(rate);
  transport.SetChannels(channels);
  transport.SetCallback(Sink);

  std::vector<std::vector<float>> in(kBlocks, std::vector<float>(frames));
  for (int b = 0; b < kBlocks; ++b) {
    for (uint32_t f = 0; f < frames; ++f) {
      // Takes the first channel of the stereo block. The reference stays at one channel even where
      // the transport delivers two, so cost_ratio in the stereo cases sets two-channel work
      // against one-channel work.
      in[b][f] = blocks[b][2 * f] / 32768.0f;
    }
  }
  std::vector<float> out(2 * frames * rate / deviceRate + 300);
  int error = 0;
  SRC_STATE* converter = src_new(SRC_SINC_FASTEST, 1, &error);
  if (converter == nullptr) {
    state.SkipWithError(src_strerror(error));
    return;
  }
  SRC_DATA data{};
  data.src_ratio = static_cast<double>(rate) / deviceRate;

  // The braces matter: a default-initialized duration would hold an indeterminate value.
  Clock::duration transportTime{}, srcTime{};
  uint32_t newMicLevel = 0;
  int b = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    transport.OnRecordedData(blocks[b].data(), frames, 4, 2, deviceRate, 0, 0, 0, false,
                             newMicLevel);
    // Ends the transport's span and starts the converter's, so no time between the two goes
    // uncounted.
    const auto t1 = Clock::now();
    data.data_in = in[b].data();
    data.data_out = out.data();
    data.input_frames = frames;
    data.output_frames = static_cast<long>(out.size());
    data.end_of_input = 0;
    src_process(converter, &data);
    benchmark::DoNotOptimize(data.output_frames_gen);
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    // Summed after the last clock reading, so the bookkeeping falls in neither span.
    transportTime += t1 - t0;
    srcTime += t2 - t1;
    b = (b + 1) % kBlocks;
  }
  src_delete(converter);
  const double iterations =
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["transport_ns"] =
      std::chrono::duration<double, std::nano>(transportTime).count() / iterations;
  state.counters["src_process_ns"] =
      std::chrono::duration<double, std::nano>(srcTime).count() / iterations;
  // A ratio of the totals, not a mean of per-block ratios, so one very short or long block cannot
  // distort it. 30 us against 20 us per block gives 1.5.
  state.counters["cost_ratio"] = std::chrono::duration<double>(transportTime).count() /
                                 std::chrono::duration<double>(srcTime).count();
}
BENCHMARK_CAPTURE(BM_TransportOverSrcProcess, 48kStereo_To_16kMono, 16000, 1, 48000);
BENCHMARK_CAPTURE(BM_TransportOverSrcProcess, 48kStereo_To_16kStereo, 16000, 2, 48000);
BENCHMARK_CAPTURE(BM_TransportOverSrcProcess, 44k1Stereo_To_48kStereo, 48000, 2, 44100);

// Four conversions of the same stereo blocks, one after the other for every block, so that load
// on the machine weighs on all alike: the transport with each converter (mixing, conversion,
// 16-bit output and 10 ms re-blocking included) and each converter alone on the floats it is
// fed (mono: the channels' mean; stereo: both channels), with the transport's settings (soxr at
// high quality, one thread, 2^10 large DFT).
void BM_ConvertersSideBySide(benchmark::State& state, int rate, int channels, uint32_t deviceRate) {
  using Clock = std::chrono::steady_clock;
  const auto blocks = ToneBlocks(deviceRate, 2);
  const uint32_t frames = deviceRate / 100;
  sonavel::AudioProcessTransport sinc;
  sonavel::AudioProcessTransport soxrTransport;
  soxrTransport.SetConverter(kConverterSoxr);
  // Both transports get the same settings, which leaves the converter as their only difference.
  for (sonavel::AudioProcessTransport* transport : {&sinc, &soxrTransport}) {
    transport->SetSampleRate(rate);
    transport->SetChannels(channels);
    transport->SetCallback(Sink);
  }
  std::vector<std::vector<float>> in(kBlocks, std::vector<float>(frames * channels));
  for (int b = 0; b < kBlocks; ++b) {
    for (uint32_t f = 0; f < frames; ++f) {
      if (channels == 1) {
        // The int16 values are added as int, so the sum cannot overflow, and 65536 both halves and
        // scales it: 16000 and 8000 give 24000 / 65536, the same as their mean 12000 / 32768.
        in[b][f] = (blocks[b][2 * f] + blocks[b][2 * f + 1]) / 65536.0f;
      } else {
        in[b][2 * f] = blocks[b][2 * f] / 32768.0f;
        in[b][2 * f + 1] = blocks[b][2 * f + 1] / 32768.0f;
      }
    }
  }
  // The spare 4096 frames leave room for soxr, which can hand out several blocks' worth in one
  // call. From 48 to 16 kHz this makes 320 + 4096 = 4416 frames per channel.
  std::vector<float> out((2 * frames * rate / deviceRate + 4096) * channels);
  int error = 0;
  SRC_STATE* src = src_new(SRC_SINC_FASTEST, channels, &error);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_large_dft_size = 10;
  soxr_error_t soxrError = nullptr;
  soxr_t soxr = soxr_create(deviceRate, rate, channels, &soxrError, &io, &quality, &runtime);
  if (src == nullptr || soxr == nullptr) {
    state.SkipWithError("converter creation failed");
    // Both delete functions accept null, so this frees whichever converter was created.
    src_delete(src);
    soxr_delete(soxr);
    return;
  }
  SRC_DATA data{};
  data.src_ratio = static_cast<double>(rate) / deviceRate;
  Clock::duration sincTime{}, soxrTime{}, srcAloneTime{}, soxrAloneTime{};
  uint32_t newMicLevel = 0;
  int b = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    sinc.OnRecordedData(blocks[b].data(), frames, 4, 2, deviceRate, 0, 0, 0, false, newMicLevel);
    const auto t1 = Clock::now();
    soxrTransport.OnRecordedData(blocks[b].data(), frames, 4, 2, deviceRate, 0, 0, 0, false,
                                 newMicLevel);
    const auto t2 = Clock::now();
    data.data_in = in[b].data();
    data.data_out = out.data();
    data.input_frames = frames;
    // Both libraries count frames per channel, not samples, hence the division; the full size
    // would let a stereo conversion write past the end.
    data.output_frames = static_cast<long>(out.size() / channels);
    data.end_of_input = 0;
    src_process(src, &data);
    benchmark::DoNotOptimize(data.output_frames_gen);
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    size_t used = 0, made = 0;
    // One call may make no frames and the next many, so the cost varies from block to block and
    // only the average over many iterations means something.
    soxr_process(soxr, in[b].data(), frames, &used, out.data(), out.size() / channels, &made);
    benchmark::DoNotOptimize(made);
    benchmark::ClobberMemory();
    const auto t4 = Clock::now();
    // Five clock readings bound four adjoining spans, one per conversion.
    sincTime += t1 - t0;
    soxrTime += t2 - t1;
    srcAloneTime += t3 - t2;
    soxrAloneTime += t4 - t3;
    b = (b + 1) % kBlocks;
  }
  src_delete(src);
  soxr_delete(soxr);
  const double iterations =
      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const auto ns = [&](Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count() / iterations;
  };
  state.counters["sinc_transport_ns"] = ns(sincTime);
  state.counters["src_alone_ns"] = ns(srcAloneTime);
  state.counters["soxr_transport_ns"] = ns(soxrTime);
  state.counters["soxr_alone_ns"] = ns(soxrAloneTime);
  // The iteration count cancels out in these ratios. A sinc_over_soxr above 1 means that the soxr
  // transport took less time.
  state.counters["sinc_over_src"] = ns(sincTime) / ns(srcAloneTime);
  state.counters["soxr_over_soxr_alone"] = ns(soxrTime) / ns(soxrAloneTime);
  state.counters["sinc_over_soxr"] = ns(sincTime) / ns(soxrTime);
}
BENCHMARK_CAPTURE(BM_ConvertersSideBySide, 48kStereo_To_16kMono, 16000, 1, 48000);
BENCHMARK_CAPTURE(BM_ConvertersSideBySide, 48kStereo_To_16kStereo, 16000, 2, 48000);
BENCHMARK_CAPTURE(BM_ConvertersSideBySide, 44k1Stereo_To_16kMono, 16000, 1, 44100);
BENCHMARK_CAPTURE(BM_ConvertersSideBySide, 44k1Stereo_To_48kStereo, 48000, 2, 44100);

}  // namespace

BENCHMARK_MAIN();
