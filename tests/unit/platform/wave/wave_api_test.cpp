// The waveform API stand-in over the simulated engine: opening, the header rules, completion
// in order and in real time, the silence of a dry queue, and the input headers' fill.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/wave/wave.h"
#include "platform/wave/wave_testing.h"
#include "support/leak_check.h"

namespace sonavel {
namespace platform {
namespace {

namespace sim = platform::sim;

// Every test starts from zeroed wave counters and must end with its handles closed and its headers
// unprepared, since TearDown checks both. The counters, injected faults and engine are shared by
// the whole process, so they are cleared between tests.
class WaveApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    leaks_.Begin();
    testing::ResetWaveCounters();
  }
  void TearDown() override {
    EXPECT_EQ(testing::LiveWaveHandles(), 0);
    EXPECT_EQ(testing::PreparedWaveHeaders(), 0);
    // Threads may still be winding down after a close, so this waits for them before the leak
    // check looks at what is left.
    EXPECT_TRUE(test::Eventually([] { return testing::RunningThreads() == 0; }));
    leaks_.ExpectNothingLeft();
    testing::ClearWaveFaults();
    sim::Engine().Reset();
  }

 private:
  test::SimLeakCheck leaks_;
};

WAVEFORMATEX Pcm(uint16_t channels, uint32_t rate = 48000) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = 16;
  // Bytes per frame at two bytes per sample: stereo gives 4, and so 192000 bytes per second at 48
  // kHz.
  format.nBlockAlign = static_cast<uint16_t>(channels * 2);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

TEST_F(WaveApiTest, DevicesAreTheActiveEndpoints) {
  EXPECT_EQ(waveOutGetNumDevs(), 2u);
  EXPECT_EQ(waveInGetNumDevs(), 1u);
  WAVEOUTCAPSW caps{};
  ASSERT_EQ(waveOutGetDevCapsW(1, &caps, sizeof(caps)), MMSYSERR_NOERROR);
  EXPECT_EQ(std::wstring(caps.szPname), L"Headphones (Sonavel Virtual Aud");  // 31 characters
  EXPECT_NE(caps.dwFormats & WAVE_FORMAT_48S16, 0u);
  EXPECT_NE(caps.dwSupport & WAVECAPS_VOLUME, 0u);
  // With two devices the valid ids are 0 and 1, so 2 is the first bad one.
  EXPECT_EQ(waveOutGetDevCapsW(2, &caps, sizeof(caps)), MMSYSERR_BADDEVICEID);

  struct Case {
    UINT device;
    WAVEFORMATEX format;
    MMRESULT result;
  };
  const Case cases[] = {
      {0, Pcm(2), MMSYSERR_NOERROR},
      {0, Pcm(1), MMSYSERR_NOERROR},  // mapped to the endpoint's channels
      {WAVE_MAPPER, Pcm(2), MMSYSERR_NOERROR},
      {2, Pcm(2), MMSYSERR_BADDEVICEID},
      {0, Pcm(2, 16000), WAVERR_BADFORMAT},
      {0, Pcm(3), WAVERR_BADFORMAT},
  };
  for (const Case& c : cases) {
    // WAVE_FORMAT_QUERY only asks whether the format would be accepted. Nothing is opened, which
    // is why no handle is passed and none needs closing.
    EXPECT_EQ(waveOutOpen(nullptr, c.device, &c.format, 0, 0, CALLBACK_NULL | WAVE_FORMAT_QUERY),
              c.result)
        << c.device << " " << c.format.nChannels << " " << c.format.nSamplesPerSec;
  }
  const WAVEFORMATEX format = Pcm(2);
  HWAVEOUT out = nullptr;
  EXPECT_EQ(waveOutOpen(&out, 0, &format, 1, 0, CALLBACK_EVENT), MMSYSERR_NOTSUPPORTED);
  // A refused open leaves the caller's handle as it was.
  EXPECT_EQ(out, nullptr);
}

TEST_F(WaveApiTest, OutputHeadersCompleteInOrderAndADryQueuePlaysSilence) {
  const WAVEFORMATEX format = Pcm(2);
  HWAVEOUT out = nullptr;
  ASSERT_EQ(waveOutOpen(&out, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // Ten blocks of 960 samples. Each is 480 stereo frames, or 1920 bytes and 10 ms, so the whole
  // queue lasts 100 ms.
  std::vector<int16_t> data(10 * 960, 1000);
  WAVEHDR headers[10] = {};
  for (int i = 0; i < 10; ++i) {
    headers[i].lpData = reinterpret_cast<LPSTR>(&data[i * 960]);
    headers[i].dwBufferLength = 1920;
    // Writing before preparing is refused, and the header can still be prepared afterwards.
    EXPECT_EQ(waveOutWrite(out, &headers[i], sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(out, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(headers[i].dwFlags, WHDR_PREPARED);
  }
  // Queued in a second loop, after all the preparing, so that the headers follow each other
  // closely and the refusals below are met while the queue is still playing.
  for (WAVEHDR& header : headers) {
    ASSERT_EQ(waveOutWrite(out, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveOutWrite(out, &headers[0], sizeof(WAVEHDR)), WAVERR_STILLPLAYING)
      << "a queued header cannot be queued again";
  EXPECT_EQ(waveOutUnprepareHeader(out, &headers[9], sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
  // The refused close leaves the handle open; the rest of the test goes on using it.
  EXPECT_EQ(waveOutClose(out), WAVERR_STILLPLAYING);
  // Done one after the other, never a later one before an earlier one.
  ASSERT_TRUE(test::Eventually([&] {
    for (int i = 1; i < 10; ++i) {
      // The later header's flag is read first. In the opposite order both could finish between the
      // two reads, and a correct completion would look out of order.
      if ((headers[i].dwFlags & WHDR_DONE) != 0 && (headers[i - 1].dwFlags & WHDR_DONE) == 0) {
        ADD_FAILURE() << "header " << i << " done before " << i - 1;
      }
    }
    return (headers[9].dwFlags & WHDR_DONE) != 0;
  }));
  EXPECT_EQ(headers[9].dwFlags & WHDR_INQUEUE, 0u);
  MMTIME position{};
  position.wType = TIME_SAMPLES;
  ASSERT_EQ(waveOutGetPosition(out, &position, sizeof(position)), MMSYSERR_NOERROR);
  // Ten headers of 480 frames make 4800.
  EXPECT_EQ(position.u.sample, 4800u) << "all of it played, silence does not count";
  // The queue runs dry only after the last header is done, so the underrun may be counted a little
  // later and is waited for.
  EXPECT_TRUE(test::Eventually([] { return testing::WaveOutUnderruns() >= 1; }));
  EXPECT_GT(testing::WaveOutSilentFrames(), 0u);

  for (WAVEHDR& header : headers) {
    EXPECT_EQ(waveOutUnprepareHeader(out, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  // The handle is dead after the successful close, and using it again is reported as an error.
  EXPECT_EQ(waveOutClose(out), MMSYSERR_INVALHANDLE);
}

TEST_F(WaveApiTest, ResetHandsBackEveryQueuedHeader) {
  const WAVEFORMATEX format = Pcm(1);
  HWAVEOUT out = nullptr;
  ASSERT_EQ(waveOutOpen(&out, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // One hundred mono blocks of 480 samples, 10 ms each. The queue holds a full second, so the
  // reset finds most of it unplayed.
  std::vector<int16_t> data(480 * 100);
  WAVEHDR headers[100] = {};
  for (int i = 0; i < 100; ++i) {
    headers[i].lpData = reinterpret_cast<LPSTR>(&data[i * 480]);
    headers[i].dwBufferLength = 960;
    ASSERT_EQ(waveOutPrepareHeader(out, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(out, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  ASSERT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
  for (WAVEHDR& header : headers) {
    // The exact flags matter: a header handed back is marked done and no longer queued, yet stays
    // prepared until it is unprepared.
    EXPECT_EQ(header.dwFlags, WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(waveOutUnprepareHeader(out, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  MMTIME position{};
  position.wType = TIME_SAMPLES;
  ASSERT_EQ(waveOutGetPosition(out, &position, sizeof(position)), MMSYSERR_NOERROR);
  // A reset also sets the play position back to zero.
  EXPECT_EQ(position.u.sample, 0u);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
}

TEST_F(WaveApiTest, InputHeadersFillInOrderWithWhatTheEndpointRecords) {
  // A cable from the speakers; what a player plays there is recorded.
  ASSERT_TRUE(sim::Engine().ConnectCable(sim::kMicrophoneId, sim::kSpeakersId));
  std::vector<int16_t> pcm(48000);
  for (size_t i = 0; i < pcm.size(); ++i) {
    // A ramp from 1 to 20000. It has no zero, so a zero in the recording can only be silence, and
    // it is longer than the 9600 samples recorded, so it does not wrap within them.
    pcm[i] = static_cast<int16_t>(i % 20000 + 1);
  }
  const WAVEFORMATEX format = Pcm(1);
  HWAVEIN in = nullptr;
  ASSERT_EQ(waveInOpen(&in, 0, &format, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // Twenty buffers of 480 mono samples hold 9600 samples, or 200 ms.
  std::vector<int16_t> data(480 * 20);
  WAVEHDR headers[20] = {};
  for (int i = 0; i < 20; ++i) {
    headers[i].lpData = reinterpret_cast<LPSTR>(&data[i * 480]);
    headers[i].dwBufferLength = 960;
    ASSERT_EQ(waveInPrepareHeader(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInAddBuffer(in, &headers[i], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  // Recording starts with all buffers queued and before the player does, so the ramp's beginning
  // is captured after some silence.
  ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
  ASSERT_NE(sim::Engine().Play(sim::kSpeakersId, sim::PcmVector(pcm, 48000, 1)), sim::kNoPlayer);
  // Buffers fill in order, so once the last is done the loop below can expect all of them to be
  // full.
  ASSERT_TRUE(test::Eventually([&] { return (headers[19].dwFlags & WHDR_DONE) != 0; }));
  for (const WAVEHDR& header : headers) {
    EXPECT_EQ(header.dwBytesRecorded, 960u);
    EXPECT_NE(header.dwFlags & WHDR_DONE, 0u);
  }
  MMTIME position{};
  position.wType = TIME_SAMPLES;
  ASSERT_EQ(waveInGetPosition(in, &position, sizeof(position)), MMSYSERR_NOERROR);
  // Only a lower bound, because the device keeps recording after the last buffer has filled.
  EXPECT_GE(position.u.sample, 9600u);
  // The player's samples appear in order (after the silence before it started).
  size_t first = 0;
  while (first < data.size() && data[first] == 0) {
    ++first;
  }
  // Guards against a recording of pure silence, for which the loop below would check nothing.
  ASSERT_LT(first, data.size());
  for (size_t i = first + 1; i < data.size(); ++i) {
    ASSERT_EQ(data[i], data[i - 1] + 1) << "sample " << i;
  }
  // Stops the input before the headers are unprepared and the device is closed.
  ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
  for (WAVEHDR& header : headers) {
    EXPECT_EQ(waveInUnprepareHeader(in, &header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(WaveApiTest, ErrorTextsAndDriverMessages) {
  wchar_t text[MAXERRORLENGTH];
  EXPECT_EQ(waveOutGetErrorTextW(WAVERR_BADFORMAT, text, MAXERRORLENGTH), MMSYSERR_NOERROR);
  EXPECT_NE(std::wstring(text).find(L"format"), std::wstring::npos);
  EXPECT_EQ(waveInGetErrorTextW(12345, text, MAXERRORLENGTH), MMSYSERR_BADERRNUM);
  ULONG size = 0;
  // The message functions accept a device id in place of a handle. UINT_PTR gives the 0 the width
  // of a pointer before the cast.
  ASSERT_EQ(waveInMessage(reinterpret_cast<HWAVEIN>(UINT_PTR{0}), DRV_QUERYFUNCTIONINSTANCEIDSIZE,
                          reinterpret_cast<DWORD_PTR>(&size), 0),
            MMSYSERR_NOERROR);
  // The size is reported in bytes, while the buffer holds wide characters.
  std::vector<wchar_t> id(size / sizeof(wchar_t));
  ASSERT_EQ(waveInMessage(reinterpret_cast<HWAVEIN>(UINT_PTR{0}), DRV_QUERYFUNCTIONINSTANCEID,
                          reinterpret_cast<DWORD_PTR>(id.data()), size),
            MMSYSERR_NOERROR);
  // The reported size includes the terminator.
  EXPECT_EQ(id.size(), std::strlen(sim::kMicrophoneId) + 1);
  // Two bytes cannot hold the whole id, so the call fails and does not pass off a cut id as
  // complete.
  EXPECT_EQ(waveInMessage(reinterpret_cast<HWAVEIN>(UINT_PTR{0}), DRV_QUERYFUNCTIONINSTANCEID,
                          reinterpret_cast<DWORD_PTR>(id.data()), 2),
            MMSYSERR_MOREDATA);
}

}  // namespace
}  // namespace platform
}  // namespace sonavel
