// Shared pieces of the waveform device tests: a device with its own buffer on the simulated
// engine, a peer that drives the audio thread's steps directly, and the check that no handle,
// prepared header, thread or platform object is left behind.
#ifndef SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_WAVE_WAVE_TEST_SUPPORT_H_
#define SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_WAVE_WAVE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>

#include "audio_device/audio_device_buffer.h"
#include "audio_device/win/wave/audio_device_wave_win.h"
#include "platform/wave/wave_testing.h"
#include "support/trace_capture.h"
#include "support/trace_lines.h"
#include "system/event_wrapper.h"
#include "unit/audio_device/win/core_audio/core_audio_test_support.h"

namespace sonavel {

// Runs the audio thread's steps on the caller's thread, with the device lock as the thread
// holds it.
class WaveDeviceTestPeer {
 public:
  explicit WaveDeviceTestPeer(AudioDeviceWindowsWave& device) : d_(device) {}

  int32_t PlayStep() {
    d_._Lock();
    int64_t ticks = 0;
    const int32_t result = d_.PlayProc(ticks);
    d_._UnLock();
    return result;
  }
  int32_t WriteSilentBlock() {
    d_._Lock();
    int8_t block[AudioDeviceWindowsWave::kBlockBytes] = {};
    const int32_t result = d_.Write(block, AudioDeviceWindowsWave::kBlockFrames);
    d_._UnLock();
    return result;
  }
  int32_t RecStep() {
    d_._Lock();
    int64_t ticks = 0;
    const int32_t result = d_.RecProc(ticks);
    d_._UnLock();
    return result;
  }
  void Drain(platform::DWORD now) { d_._DrainRecording(now); }
  void SuperviseTimer(platform::DWORD now) { d_._SuperviseTimer(now); }
  void MonitorRecording(platform::DWORD now) {
    d_._Lock();
    d_.MonitorRecording(now);
    d_._UnLock();
  }

  void SetPlaying(bool playing) { d_._playing = playing; }
  void SetRecording(bool recording) { d_._recording = recording; }
  void SetPlayProcCalls(int32_t calls) { d_._playProcCalls = calls; }
  void SetLastTimerCheck(platform::DWORD time) { d_._lastTimerCheck = time; }
  void SetPrevRecByteCheckTime(platform::DWORD time) { d_._prevRecByteCheckTime = time; }
  void SetRecByteCount(uint32_t bytes) { d_._recByteCount = bytes; }
  void StopTimer() { d_._timerEvent.StopTimer(); }
  // A header as the driver leaves it once it has recorded `bytes`.
  void FillRecordingHeader(uint32_t index, uint32_t bytes) {
    d_._inHeaders[index].lpData = reinterpret_cast<platform::LPSTR>(d_._recBlocks[index]);
    d_._inHeaders[index].dwBufferLength = d_._recChannels * 960u;
    d_._inHeaders[index].dwBytesRecorded = bytes;
  }

  uint16_t PlayCheckInterval() const { return d_._playCheckInterval; }
  uint16_t NextPlayBlock() const { return d_._nextPlayBlock; }
  int32_t LateTicks() const { return d_._lateTicks; }
  int32_t TimerRestarts() const { return d_._timerRestarts; }
  bool StartupPhase() const { return d_._playStartupPhase; }
  uint16_t RecBlockIndex() const { return d_._recBlockIndex; }

 private:
  AudioDeviceWindowsWave& d_;
};

namespace test {

class WaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    leaks_.Begin();
    platform::testing::ResetWaveCounters();
  }

  void TearDown() override {
    device_.reset();
    buffer_.reset();
    EXPECT_EQ(platform::testing::LiveWaveHandles(), 0);
    EXPECT_EQ(platform::testing::PreparedWaveHeaders(), 0);
    EXPECT_EQ(platform::testing::RunningThreads(), 0);
    EXPECT_EQ(platform::testing::LiveMultimediaTimers(), 0);
    leaks_.ExpectNothingLeft();
    platform::testing::ClearWaveFaults();
    platform::testing::UseEndpointMixers();
    sim::Engine().ClearFaults();
    sim::Engine().Reset();
  }

  // A device with id 0 and its buffer attached, not initialised (no audio thread) unless asked.
  AudioDeviceWindowsWave& Device(bool init = false) {
    if (!device_) {
      buffer_ = std::make_unique<AudioDeviceBuffer>();
      buffer_->SetId(0);
      buffer_->RegisterAudioCallback(&transport_);
      device_ = std::make_unique<AudioDeviceWindowsWave>(0);
      device_->AttachAudioBuffer(buffer_.get());
      if (init) {
        EXPECT_EQ(device_->Init(), 0);
      }
    }
    return *device_;
  }
  AudioDeviceBuffer& Buffer() { return *buffer_; }
  RecordingTransport& Transport() { return transport_; }

 private:
  SimLeakCheck leaks_;
  RecordingTransport transport_;
  std::unique_ptr<AudioDeviceBuffer> buffer_;
  std::unique_ptr<AudioDeviceWindowsWave> device_;
};

}  // namespace test
}  // namespace sonavel

#endif  // SONAVEL_TESTS_UNIT_AUDIO_DEVICE_WIN_WAVE_WAVE_TEST_SUPPORT_H_
