// Counters and switches of the waveform and mixer stand-in, for tests, tools and benches.
#ifndef SONAVEL_PLATFORM_WAVE_WAVE_TESTING_H_
#define SONAVEL_PLATFORM_WAVE_WAVE_TESTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wave/wave.h"

namespace sonavel {
namespace platform {
namespace testing {

int LiveWaveHandles();      // waveOut, waveIn and mixer handles not yet closed
int PreparedWaveHeaders();  // headers prepared and not yet unprepared
// Frames of silence the output devices played because their queue had run dry, and the number
// of times a queue ran dry while its device was open.
uint64_t WaveOutSilentFrames();
uint64_t WaveOutUnderruns();
// Frames an input device recorded while no header was queued to take them.
uint64_t WaveInDroppedFrames();
void ResetWaveCounters();
// Positions (waveOutGetPosition, waveInGetPosition) wrap at 2^bits, as some drivers' counters
// do; 0 (the default) or 32: the full 32 bits.
void WrapWavePositionsAt(int bits);

// Makes the named call ("waveOutWrite", "waveInAddBuffer", "waveOutGetDevCapsW",
// "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE)", "waveInMessage(DRV_QUERYFUNCTIONINSTANCEID)",
// "mixerGetLineInfoW"...) return `result` for `times` calls (-1: always).
void FailWaveCall(const std::string& name, MMRESULT result, int times = 1);
void ClearWaveFaults();

// A mixer topology that replaces the endpoints' own mixers, to exercise the scan rules.
struct TestMixerControl {
  DWORD type = MIXERCONTROL_CONTROLTYPE_VOLUME;
  std::wstring name = L"Volume";
  std::vector<LONG> values = {0};  // one per item (cMultipleItems) or one
  DWORD minimum = 0;
  DWORD maximum = 65535;
  DWORD steps = 65536;
};
struct TestMixerLine {
  DWORD componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
  DWORD flags = MIXERLINE_LINEF_ACTIVE;
  std::wstring name = L"Line";
  std::vector<TestMixerControl> controls;
};
struct TestMixerDestination {
  TestMixerLine line;
  std::vector<TestMixerLine> sources;
};
struct TestMixer {
  std::wstring name = L"Test Mixer";
  std::vector<TestMixerDestination> destinations;
  int waveOutDevice = -1;  // the waveform devices whose mixer this is
  int waveInDevice = -1;
};
void InstallTestMixers(std::vector<TestMixer> mixers);
void UseEndpointMixers();  // back to one mixer per endpoint
// The value of control `controlId` of mixer `mixerId` (first item), for checks.
bool TestMixerValue(UINT mixerId, DWORD controlId, LONG* value);

}  // namespace testing
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_WAVE_WAVE_TESTING_H_
