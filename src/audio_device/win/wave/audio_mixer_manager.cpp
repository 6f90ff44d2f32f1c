// The mixer manager: scans, opening and the volume, mute and boost controls.
#include <cstring>
#include <vector>

#include "audio_device/win/wave/audio_mixer_manager_win.h"
#include "audio_device/win/wave/wave_open_default.h"
#include "system/critical_section_wrapper.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Controls speaker and microphone volume, mute and boost through the Windows mixer API.
// EnumerateSpeakers and EnumerateMicrophones record line and control IDs per mixer; the Open
// methods then find the mixer behind a wave device and open it if the scan recorded a line there,
// so a scan has to come first. Setters and getters take the control ID from the record of the open
// mixer and return -1 while that side's handle is null. The platform helpers address a mixer by
// its ID, so the handle mainly marks a side as open. CloseSpeaker and CloseMicrophone also clear
// that mixer's record, after which a new scan is needed.
HMIXEROBJ MixerObject(UINT mixId) {
  return reinterpret_cast<HMIXEROBJ>(static_cast<UINT_PTR>(mixId));
}

// Builds the 48 kHz 16-bit PCM format for the short wave open that finds a device's mixer. Two
// channels give 4 bytes a frame and 192000 bytes a second; one channel gives 2 and 96000.
WAVEFORMATEX MixerOpenFormat(uint16_t channels) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = 48000;
  format.nBlockAlign = static_cast<uint16_t>(channels * 2);
  // Uses nBlockAlign, so it has to come after that field is set.
  format.nAvgBytesPerSec = 48000 * format.nBlockAlign;
  format.wBitsPerSample = 16;
  format.cbSize = 0;
  return format;
}

}  // namespace

// The critical section is created here and held by reference, yet this object owns it: the
// destructor deletes it through its address.
AudioMixerManager::AudioMixerManager(int32_t id) : _critSect(*NewCriticalSection()), _id(id) {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s constructed",
               "sonavel::AudioMixerManager::AudioMixerManager");
  // Empties the records of both sides, so that opening a device before a scan finds no valid line
  // and fails cleanly with -1.
  ClearSpeakerState();
  ClearMicrophoneState();
  _str[0] = '\0';
}

AudioMixerManager::~AudioMixerManager() {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s destructed",
               "sonavel::AudioMixerManager::~AudioMixerManager");
  // Has to come before the delete, because Close takes the critical section.
  Close();
  delete &_critSect;
}

// Closes both mixers but keeps the scan records, unlike CloseSpeaker and CloseMicrophone, so a
// side can be opened again without a new scan. Calling it with nothing open does nothing and
// returns 0.
int32_t AudioMixerManager::Close() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s", "sonavel::AudioMixerManager::Close");
  CriticalSectionScoped lock(&_critSect);
  if (_outputMixerHandle != nullptr) {
    mixerClose(_outputMixerHandle);
    _outputMixerHandle = nullptr;
  }
  if (_inputMixerHandle != nullptr) {
    mixerClose(_inputMixerHandle);
    _inputMixerHandle = nullptr;
  }
  return 0;
}

int32_t AudioMixerManager::CloseSpeaker() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioMixerManager::CloseSpeaker");
  CriticalSectionScoped lock(&_critSect);
  // Closing a side that is not open is reported as -1, whereas Close accepts it.
  if (_outputMixerHandle == nullptr) {
    return -1;
  }
  // Clears the record of the open mixer and leaves those of the other mixers. OpenSpeaker on this
  // mixer then fails until EnumerateSpeakers has run again.
  ClearSpeakerState(_outputMixerID);
  mixerClose(_outputMixerHandle);
  _outputMixerHandle = nullptr;
  return 0;
}

int32_t AudioMixerManager::CloseMicrophone() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioMixerManager::CloseMicrophone");
  CriticalSectionScoped lock(&_critSect);
  if (_inputMixerHandle == nullptr) {
    return -1;
  }
  // As on the speaker side: this mixer's microphone record goes, so EnumerateMicrophones must run
  // before it can be opened again.
  ClearMicrophoneState(_inputMixerID);
  mixerClose(_inputMixerHandle);
  _inputMixerHandle = nullptr;
  return 0;
}

// Looks in each mixer for its first usable speaker or headphone line and records the line with its
// volume and mute controls. Succeeds when at least one mixer has such a line.
int32_t AudioMixerManager::EnumerateSpeakers() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioMixerManager::EnumerateSpeakers");
  const UINT nDevices = mixerGetNumDevs();
  // The records are indexed by mixer ID, so a higher count would write past the table. The scan is
  // refused as a whole, before the clear below, and the earlier records stay.
  if (nDevices > kMaxMixerDevices) {
    return -1;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "#mixer devices: %u", nDevices);
  ClearSpeakerState();

  for (UINT mixId = 0; mixId < nDevices; ++mixId) {
    MIXERCAPSW caps{};
    // The result needs no check: on failure the helper zeroes caps, so the name is empty and the
    // loop over destinations does not run.
    GetCapabilities(mixId, caps);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[mixerID=%d] %s: ", mixId,
                 WideToUTF8(caps.szPname));
    for (DWORD destId = 0; destId < caps.cDestinations; ++destId) {
      MIXERLINEW line{};
      if (!GetDestinationLineInfo(mixId, destId, line)) {
        continue;
      }
      // A usable line has a control and a connected source, is active and not disconnected, and
      // leads to speakers or headphones. Anything else is passed over and the next destination is
      // tried.
      if (line.cControls == 0 || line.cConnections == 0 ||
          (line.fdwLine & MIXERLINE_LINEF_DISCONNECTED) != 0 ||
          (line.fdwLine & MIXERLINE_LINEF_ACTIVE) == 0 ||
          (line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_SPEAKERS &&
           line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_HEADPHONES)) {
        continue;
      }
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "found valid speaker/headphone (name: %s, ID: %u)", WideToUTF8(line.szName),
                   static_cast<unsigned>(line.dwLineID));
      // The line counts as found before its controls are read. If reading them fails, the mixer
      // can still be opened, and the availability queries then answer false.
      _speakerState[mixId].dwLineID = line.dwLineID;
      _speakerState[mixId].lineFound = true;
      std::vector<MIXERCONTROLW> controls(line.cControls);
      if (GetAllLineControls(mixId, line, controls.data())) {
        // The loop does not stop at a match, so with several controls of one type the last one is
        // kept: volume controls with IDs 3 and 7 leave 7.
        for (const MIXERCONTROLW& control : controls) {
          if (control.dwControlType == MIXERCONTROL_CONTROLTYPE_VOLUME) {
            TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                         "found volume control (name: %s, ID: %u)", WideToUTF8(control.szName),
                         static_cast<unsigned>(control.dwControlID));
            _speakerState[mixId].dwVolumeControlID = control.dwControlID;
            _speakerState[mixId].volumeControlFound = true;
          } else if (control.dwControlType == MIXERCONTROL_CONTROLTYPE_MUTE) {
            TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                         "found mute control (name: %s, ID: %u)", WideToUTF8(control.szName),
                         static_cast<unsigned>(control.dwControlID));
            _speakerState[mixId].dwMuteControlID = control.dwControlID;
            _speakerState[mixId].muteControlFound = true;
          }
        }
      }
      // Reached for the first line that passes the test above; further destinations of this mixer
      // are not considered.
      break;
    }
    if (!SpeakerIsValid(mixId)) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "unable to find a valid speaker destination line");
    }
  }

  // Mixers without a speaker line are normal, so the scan fails only when none has one.
  if (ValidSpeakers() == 0) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "failed to locate any valid speaker line");
    return -1;
  }
  return 0;
}

// Records the on/off, mute and volume controls of one line in the mixer's microphone record. The
// line may be the wave-in destination or one of its sources. Types that are not found leave the
// record as it was, so the calls for several sources add up.
void AudioMixerManager::TakeMicrophoneControls(UINT mixId, const MIXERLINEW& line,
                                               bool plainBooleanIsOnOff) {
  if (line.cControls == 0) {
    return;
  }
  // One element for each control the line reports, which is what GetAllLineControls requires of
  // its buffer.
  std::vector<MIXERCONTROLW> controls(line.cControls);
  if (!GetAllLineControls(mixId, line, controls.data())) {
    return;
  }
  MicrophoneLineControls& state = _microphoneState[mixId];
  for (const MIXERCONTROLW& control : controls) {
    const DWORD type = control.dwControlType;
    // On/off and loudness controls share one slot, the one the boost methods use. A plain boolean
    // control joins them when the caller asks for it, which is done for the destination's own
    // controls and not for a source's.
    if (type == MIXERCONTROL_CONTROLTYPE_ONOFF || type == MIXERCONTROL_CONTROLTYPE_LOUDNESS ||
        (plainBooleanIsOnOff && type == MIXERCONTROL_CONTROLTYPE_BOOLEAN)) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "found on/off control (name: %s, ID: %u)",
                   WideToUTF8(control.szName), static_cast<unsigned>(control.dwControlID));
      // A later match replaces an earlier one, so the last suitable control in the list is the one
      // that boost switches.
      state.dwOnOffControlID = control.dwControlID;
      state.onOffControlFound = true;
    } else if (type == MIXERCONTROL_CONTROLTYPE_MUTE) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "found mute control (name: %s, ID: %u)",
                   WideToUTF8(control.szName), static_cast<unsigned>(control.dwControlID));
      state.dwMuteControlID = control.dwControlID;
      state.muteControlFound = true;
    } else if (type == MIXERCONTROL_CONTROLTYPE_VOLUME) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "found volume control (name: %s, ID: %u)",
                   WideToUTF8(control.szName), static_cast<unsigned>(control.dwControlID));
      state.dwVolumeControlID = control.dwControlID;
      state.volumeControlFound = true;
    }
  }
}

// Finds each mixer's first active wave-in destination and decides whose controls to use. Without
// controls on the destination, its microphone sources are used; with a lone MUX, the source it has
// selected; otherwise the destination's own controls, provided it has exactly one source.
int32_t AudioMixerManager::EnumerateMicrophones() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioMixerManager::EnumerateMicrophones");
  const UINT nDevices = mixerGetNumDevs();
  // The same table bound as in EnumerateSpeakers, tested before the old records are cleared.
  if (nDevices > kMaxMixerDevices) {
    return -1;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "#mixer devices: %u", nDevices);
  ClearMicrophoneState();

  for (UINT mixId = 0; mixId < nDevices; ++mixId) {
    MIXERCAPSW caps{};
    GetCapabilities(mixId, caps);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "[mixerID=%d] %s: ", mixId,
                 WideToUTF8(caps.szPname));
    for (DWORD destId = 0; destId < caps.cDestinations; ++destId) {
      MIXERLINEW line{};
      if (!GetDestinationLineInfo(mixId, destId, line)) {
        continue;
      }
      // Unlike the speaker scan, this accepts a destination without controls, since the controls
      // may sit on its sources.
      if (line.cConnections == 0 || (line.fdwLine & MIXERLINE_LINEF_DISCONNECTED) != 0 ||
          (line.fdwLine & MIXERLINE_LINEF_ACTIVE) == 0 ||
          line.dwComponentType != MIXERLINE_COMPONENTTYPE_DST_WAVEIN) {
        continue;
      }
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "found valid Wave In destination (name: %s, ID: %u)", WideToUTF8(line.szName),
                   static_cast<unsigned>(line.dwLineID));
      // The record keeps the destination's line ID even when the controls come from a source. That
      // is enough, because later calls address a control by its control ID and not by its line.
      _microphoneState[mixId].dwLineID = line.dwLineID;
      _microphoneState[mixId].lineFound = true;

      if (line.cControls == 0) {
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                     "this destination has no controls => must control source");
        // Goes through every source without stopping at the first microphone. With two of them,
        // the later one replaces the controls that both have.
        for (DWORD sourceId = 0; sourceId < line.cConnections; ++sourceId) {
          MIXERLINEW source{};
          if (!GetSourceLineInfo(mixId, destId, sourceId, source)) {
            continue;
          }
          // Other source types, such as line-in, are ignored on this path, so the mixer may end up
          // with a valid line and no controls.
          if (source.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
            TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                         "found microphone source ( name: %s, ID: %u)", WideToUTF8(source.szName),
                         static_cast<unsigned>(sourceId));
            TakeMicrophoneControls(mixId, source, false);
          }
        }
        break;
      }

      // Zero-initialised, so a failed read leaves no stray control types behind. It is also read
      // before the line can be treated as a MUX.
      std::vector<MIXERCONTROLW> controls(line.cControls);
      const bool readControls = GetAllLineControls(mixId, line, controls.data());
      // The order of the tests matters: controls[0] is looked at only after the read succeeded and
      // the count is known to be 1.
      const bool onlyMux = readControls && line.cControls == 1 &&
                           controls[0].dwControlType == MIXERCONTROL_CONTROLTYPE_MUX;
      if (!onlyMux) {
        // With a single source the destination's controls act on that input alone. With several
        // they would act on the mix, so no control is taken; the line itself remains valid.
        if (line.cConnections == 1) {
          MIXERLINEW source{};
          // This lookup serves the trace. The destination's controls are taken below whatever the
          // source's type is and even if it cannot be read.
          if (GetSourceLineInfo(mixId, destId, 0, source)) {
            if (source.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
              TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                           source.cControls > 0
                               ? "microphone source controls will not be controlled"
                               : "microphone source has no controls => use master controls "
                                 "instead");
            } else {
              TraceComponentType(source.dwComponentType);
              TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                           "the connected (to be controlled) source is not a microphone type");
            }
          }
          // Passes true: on a destination line a plain boolean control is accepted as the on/off
          // control.
          TakeMicrophoneControls(mixId, line, true);
        } else {
          TraceMessage(kTraceError, kTraceAudioDevice, _id,
                       "failed to locate valid microphone controls for this mixer");
        }
        break;
      }

      UINT selection = 0;
      // A MUX lets one source through at a time. The helper has already converted the selected
      // item to a source index, so selection can go straight into GetSourceLineInfo.
      if (!GetSelectedMuxSource(mixId, controls[0].dwControlID, controls[0].cMultipleItems,
                                selection)) {
        TraceMessage(kTraceError, kTraceAudioDevice, _id,
                     "failed to detect which source to control");
        break;
      }
      MIXERLINEW source{};
      // The selected source is used if it has controls, is active and is not disconnected. If any
      // test fails, the mixer keeps its valid line but gets no controls.
      if (GetSourceLineInfo(mixId, destId, selection, source) && source.cControls > 0 &&
          (source.fdwLine & MIXERLINE_LINEF_DISCONNECTED) == 0 &&
          (source.fdwLine & MIXERLINE_LINEF_ACTIVE) != 0) {
        // A selected source of another type gets a warning and is still used, because it is the
        // input being recorded.
        if (source.dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) {
          TraceComponentType(source.dwComponentType);
          TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                       "the selected (to be controlled) source is not a microphone type");
        }
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "MUX selection is %u [0,%u]", selection,
                     static_cast<unsigned>(controls[0].cMultipleItems - 1));
        TakeMicrophoneControls(mixId, source, false);
      }
      // As in the speaker scan, one destination per mixer: the first that passed the test decides,
      // even if no control was found on it.
      break;
    }
    if (!MicrophoneIsValid(mixId)) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "unable to find a valid microphone destination line");
    }
  }

  // One mixer with a wave-in line is enough for success, whether or not it has controls.
  if (ValidMicrophones() == 0) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "failed to locate any valid microphone line");
    return -1;
  }
  return 0;
}

// Opens the mixer that belongs to a wave output index. The wave device is opened briefly to learn
// the mixer ID, and no audio goes through it.
int32_t AudioMixerManager::OpenSpeaker(uint16_t index) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "AudioMixerManager::OpenSpeaker(index=%d)",
               index);
  CriticalSectionScoped lock(&_critSect);
  // Drops an earlier handle first, so a failure further down leaves the speaker side closed. The
  // scan record is kept, which lets the same mixer be opened again at once.
  if (_outputMixerHandle != nullptr) {
    mixerClose(_outputMixerHandle);
    _outputMixerHandle = nullptr;
  }
  const WAVEFORMATEX format = MixerOpenFormat(2);
  HWAVEOUT hWaveOut = nullptr;
  const MMRESULT res = waveOutOpen(&hWaveOut, index, &format, 0, 0, CALLBACK_NULL);
  // A failure is logged and does not end the call. The handle stays null, and if the mixer lookup
  // then fails too, MixerIdOf falls back to mixer 0.
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveOutOpen(deviceID=%u) failed (err=%d)",
                 index, res);
    TraceWaveOutError(res);
  }
  return FinishOpenSpeaker(hWaveOut);
}

// Opens the mixer of the default or default communication output. It differs from the index
// overload just in how the wave device is opened; both end in FinishOpenSpeaker.
int32_t AudioMixerManager::OpenSpeaker(WindowsDeviceType device) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               device == kDefaultDevice ? "AudioMixerManager::OpenSpeaker(kDefaultDevice)"
                                        : "AudioMixerManager::OpenSpeaker("
                                          "kDefaultCommunicationDevice)");
  CriticalSectionScoped lock(&_critSect);
  if (_outputMixerHandle != nullptr) {
    mixerClose(_outputMixerHandle);
    _outputMixerHandle = nullptr;
  }
  const WAVEFORMATEX format = MixerOpenFormat(2);
  HWAVEOUT hWaveOut = nullptr;
  const MMRESULT res = OpenDefaultWaveDevice(
      _id, device, format, "output",
      [](LPHWAVEOUT handle, UINT deviceId, LPCWAVEFORMATEX openFormat, DWORD flags) {
        // The adapter fixes the callback and instance arguments at 0, so the shared helper can be
        // used with waveOutOpen here and with waveInOpen on the microphone side.
        return waveOutOpen(handle, deviceId, openFormat, 0, 0, flags);
      },
      hWaveOut);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveOutOpen() failed (err=%d)", res);
    TraceWaveOutError(res);
  }
  return FinishOpenSpeaker(hWaveOut);
}

// Turns an open wave device into an open mixer. The caller must hold the critical section, since
// the output handle and mixer ID are written here.
int32_t AudioMixerManager::FinishOpenSpeaker(HWAVEOUT hWaveOut) {
  // The mixer API takes several kinds of handle as HMIXEROBJ; the flag tells it that this one is a
  // wave output handle. It must match the cast.
  const UINT mixId = MixerIdOf(reinterpret_cast<HMIXEROBJ>(hWaveOut), MIXER_OBJECTF_HWAVEOUT,
                               "MIXER_OBJECTF_HWAVEOUT", "output");
  // The wave device has served its purpose once the mixer ID is known. A null handle means the
  // open failed and there is nothing to close.
  if (hWaveOut != nullptr) {
    waveOutClose(hWaveOut);
  }
  // The handle and ID members are passed by reference, so a successful call updates both.
  // SpeakerIsValid accepts any mixId, as it checks the range itself.
  return OpenSideMixer(mixId, SpeakerIsValid(mixId), _outputMixerHandle, _outputMixerID, "output",
                       "speaker");
}

// Follows the same steps as OpenSpeaker with a wave input device: drop the old handle, open the
// device, look up the mixer, close the device, open the mixer.
int32_t AudioMixerManager::OpenMicrophone(uint16_t index) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "AudioMixerManager::OpenMicrophone(index=%d)",
               index);
  CriticalSectionScoped lock(&_critSect);
  if (_inputMixerHandle != nullptr) {
    mixerClose(_inputMixerHandle);
    _inputMixerHandle = nullptr;
  }
  // One channel here, where the speaker side asks for two.
  const WAVEFORMATEX format = MixerOpenFormat(1);
  HWAVEIN hWaveIn = nullptr;
  const MMRESULT res = waveInOpen(&hWaveIn, index, &format, 0, 0, CALLBACK_NULL);
  // Logged and carried on from, as for the speaker: a null handle goes to the mixer lookup, with
  // mixer 0 as the fallback.
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInOpen(deviceID=%u) failed (err=%d)",
                 index, res);
    TraceWaveInError(res);
  }
  return FinishOpenMicrophone(hWaveIn);
}

int32_t AudioMixerManager::OpenMicrophone(WindowsDeviceType device) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               device == kDefaultDevice ? "AudioMixerManager::OpenMicrophone(kDefaultDevice)"
                                        : "AudioMixerManager::OpenMicrophone("
                                          "kDefaultCommunicationDevice)");
  // Held to the end of the call, so no other locked method sees the gap between closing the old
  // mixer and opening the new one.
  CriticalSectionScoped lock(&_critSect);
  if (_inputMixerHandle != nullptr) {
    mixerClose(_inputMixerHandle);
    _inputMixerHandle = nullptr;
  }
  const WAVEFORMATEX format = MixerOpenFormat(1);
  HWAVEIN hWaveIn = nullptr;
  const MMRESULT res = OpenDefaultWaveDevice(
      _id, device, format, "input",
      [](LPHWAVEIN handle, UINT deviceId, LPCWAVEFORMATEX openFormat, DWORD flags) {
        return waveInOpen(handle, deviceId, openFormat, 0, 0, flags);
      },
      hWaveIn);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "waveInOpen() failed (err=%d)", res);
    TraceWaveInError(res);
  }
  return FinishOpenMicrophone(hWaveIn);
}

// The input counterpart of FinishOpenSpeaker, with the same need for the caller to hold the
// critical section.
int32_t AudioMixerManager::FinishOpenMicrophone(HWAVEIN hWaveIn) {
  const UINT mixId = MixerIdOf(reinterpret_cast<HMIXEROBJ>(hWaveIn), MIXER_OBJECTF_HWAVEIN,
                               "MIXER_OBJECTF_HWAVEIN", "input");
  if (hWaveIn != nullptr) {
    waveInClose(hWaveIn);
  }
  return OpenSideMixer(mixId, MicrophoneIsValid(mixId), _inputMixerHandle, _inputMixerID, "input",
                       "microphone");
}

// Asks the platform which mixer a wave device belongs to. A failed lookup gives mixer 0 and a
// warning, so the result alone does not show that the lookup worked.
UINT AudioMixerManager::MixerIdOf(HMIXEROBJ waveDevice, DWORD objectFlag, const char* flagName,
                                  const char* side) const {
  UINT mixId = 0;
  const MMRESULT res = mixerGetID(waveDevice, &mixId, objectFlag);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "mixerGetID(%s) failed (err=%d)", flagName,
                 res);
    // Set again, so that the fallback does not depend on what the failed call left in the
    // variable.
    mixId = 0;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "specified %s device <=> mixer ID %u", side,
               mixId);
  return mixId;
}

// Opens the mixer for one side if the scan found a line on it. openId is written on success alone;
// after a failure it may hold an old ID, which the null handle keeps the volume methods from
// using.
int32_t AudioMixerManager::OpenSideMixer(UINT mixId, bool lineFound, HMIXER& handle, UINT& openId,
                                         const char* side, const char* lineName) {
  // The scan keeps records of kMaxMixerDevices mixers only.
  if (mixId < kMaxMixerDevices && lineFound) {
    // No callback window or instance is given, and flags of 0 make the platform read mixId as a
    // mixer ID.
    const MMRESULT open = mixerOpen(&handle, mixId, 0, 0, 0);
    if (open != MMSYSERR_NOERROR) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "mixerOpen() failed (err=%d)", open);
      // The caller's handle must be null after a failure, because the other methods take a
      // non-null handle as proof that the side is open.
      handle = nullptr;
      return -1;
    }
    openId = mixId;
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "the %s mixer device is now open (0x%x)", side,
                 static_cast<unsigned>(reinterpret_cast<UINT_PTR>(handle)));
    return 0;
  }
  TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
               "it is not possible to control the %s volume for this mixer device", lineName);
  return -1;
}

bool AudioMixerManager::SpeakerIsInitialized() const {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioMixerManager::SpeakerIsInitialized");
  return _outputMixerHandle != nullptr;
}

bool AudioMixerManager::MicrophoneIsInitialized() const {
  TraceMessage(kTraceMemory, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioMixerManager::MicrophoneIsInitialized");
  return _inputMixerHandle != nullptr;
}

// Shared by mute and boost on both sides. Without a recorded control it warns with the caller's
// text and returns -1 before any platform call.
int32_t AudioMixerManager::SetSwitch(UINT mixId, bool controlFound, DWORD dwControlID, bool enable,
                                     const char* missingControlWarning) const {
  if (!controlFound) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "%s", missingControlWarning);
    return -1;
  }
  return SetBooleanControlValue(mixId, dwControlID, enable) ? 0 : -1;
}

int32_t AudioMixerManager::GetSwitch(UINT mixId, bool controlFound, DWORD dwControlID,
                                     bool& enabled, const char* missingControlWarning) const {
  if (!controlFound) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "%s", missingControlWarning);
    return -1;
  }
  // Read into a local, so that enabled keeps the caller's value when the read fails.
  bool value = false;
  if (!GetBooleanControlValue(mixId, dwControlID, value)) {
    return -1;
  }
  enabled = value;
  return 0;
}

// ---- Speaker --------------------------------------------------------------------------------

#define SONAVEL_NEED_OUTPUT_MIXER()                                                            \
  do {                                                                                         \
    if (_outputMixerHandle == nullptr) {                                                       \
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "no avaliable output mixer exists"); \
      return -1;                                                                               \
    }                                                                                          \
  } while (false)

// Ends the calling method with -1 when no input mixer is open, so it fits methods returning
// int32_t. The do-while makes it a single statement that takes a semicolon. Used after a
// CriticalSectionScoped, its return also releases the lock.
#define SONAVEL_NEED_INPUT_MIXER()                                                            \
  do {                                                                                        \
    if (_inputMixerHandle == nullptr) {                                                       \
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "no avaliable input mixer exists"); \
      return -1;                                                                              \
    }                                                                                         \
  } while (false)

// The volume is in the mixer control's own units and is passed on without clamping;
// MinSpeakerVolume and MaxSpeakerVolume give the range.
int32_t AudioMixerManager::SetSpeakerVolume(uint32_t volume) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "AudioMixerManager::SetSpeakerVolume(volume=%u)",
               volume);
  // Taken before the handle is tested, so that the mixer cannot be closed or changed between the
  // test and the write.
  CriticalSectionScoped lock(&_critSect);
  SONAVEL_NEED_OUTPUT_MIXER();
  return SetUnsignedControlValue(_outputMixerID, _speakerState[_outputMixerID].dwVolumeControlID,
                                 volume)
             ? 0
             : -1;
}

int32_t AudioMixerManager::SpeakerVolume(uint32_t& volume) const {
  SONAVEL_NEED_OUTPUT_MIXER();
  // The local keeps the caller's volume unchanged when the read fails.
  DWORD value = 0;
  if (!GetUnsignedControlValue(_outputMixerID, _speakerState[_outputMixerID].dwVolumeControlID,
                               value)) {
    return -1;
  }
  volume = value;
  return 0;
}

int32_t AudioMixerManager::MaxSpeakerVolume(uint32_t& maxVolume) const {
  SONAVEL_NEED_OUTPUT_MIXER();
  MIXERCONTROLW control{};
  // The bounds belong to the control's description, not to its current value, so this uses
  // GetLineControl. They are asked for on each call and not stored.
  if (!GetLineControl(_outputMixerID, _speakerState[_outputMixerID].dwVolumeControlID, control)) {
    return -1;
  }
  maxVolume = control.Bounds.dwMaximum;
  return 0;
}

int32_t AudioMixerManager::MinSpeakerVolume(uint32_t& minVolume) const {
  SONAVEL_NEED_OUTPUT_MIXER();
  MIXERCONTROLW control{};
  // Same query as for the maximum. A caller that needs both bounds makes two platform calls.
  if (!GetLineControl(_outputMixerID, _speakerState[_outputMixerID].dwVolumeControlID, control)) {
    return -1;
  }
  minVolume = control.Bounds.dwMinimum;
  return 0;
}

int32_t AudioMixerManager::SpeakerVolumeStepSize(uint16_t& stepSize) const {
  SONAVEL_NEED_OUTPUT_MIXER();
  MIXERCONTROLW control{};
  if (!GetLineControl(_outputMixerID, _speakerState[_outputMixerID].dwVolumeControlID, control)) {
    return -1;
  }
  // Hands out the control's cSteps metric, which the mixer API defines as the number of steps
  // within the control's range, narrowed to 16 bits.
  stepSize = static_cast<uint16_t>(control.Metrics.cSteps);
  return 0;
}

int32_t AudioMixerManager::SpeakerVolumeIsAvailable(bool& available) {
  SONAVEL_NEED_OUTPUT_MIXER();
  // Answers from the last scan without asking the platform. The return value says whether a mixer
  // is open, and available says whether it has the control.
  available = _speakerState[_outputMixerID].volumeControlFound;
  return 0;
}

int32_t AudioMixerManager::SpeakerMuteIsAvailable(bool& available) {
  SONAVEL_NEED_OUTPUT_MIXER();
  available = _speakerState[_outputMixerID].muteControlFound;
  return 0;
}

int32_t AudioMixerManager::SetSpeakerMute(bool enable) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "AudioMixerManager::SetSpeakerMute(enable=%u)",
               enable ? 1u : 0u);
  CriticalSectionScoped lock(&_critSect);
  SONAVEL_NEED_OUTPUT_MIXER();
  // A speaker line without a mute control is normal; SetSwitch then warns and returns -1, and
  // nothing changes.
  return SetSwitch(_outputMixerID, _speakerState[_outputMixerID].muteControlFound,
                   _speakerState[_outputMixerID].dwMuteControlID, enable,
                   "it is not possible to mute this speaker line");
}

int32_t AudioMixerManager::SpeakerMute(bool& enabled) const {
  SONAVEL_NEED_OUTPUT_MIXER();
  // On a return of -1, for no mixer, no mute control or a failed read, enabled is left as it was.
  return GetSwitch(_outputMixerID, _speakerState[_outputMixerID].muteControlFound,
                   _speakerState[_outputMixerID].dwMuteControlID, enabled,
                   "it is not possible to mute this speaker line");
}

// ---- Microphone -----------------------------------------------------------------------------

int32_t AudioMixerManager::MicrophoneMuteIsAvailable(bool& available) {
  SONAVEL_NEED_INPUT_MIXER();
  // Set by EnumerateMicrophones; the mute control may belong to the wave-in line or to a source
  // behind it.
  available = _microphoneState[_inputMixerID].muteControlFound;
  return 0;
}

int32_t AudioMixerManager::SetMicrophoneMute(bool enable) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "AudioMixerManager::SetMicrophoneMute(enable=%u)", enable ? 1u : 0u);
  CriticalSectionScoped lock(&_critSect);
  SONAVEL_NEED_INPUT_MIXER();
  // The recorded found flag and control ID go in together, so SetSwitch does not use an ID that
  // the scan did not fill.
  return SetSwitch(_inputMixerID, _microphoneState[_inputMixerID].muteControlFound,
                   _microphoneState[_inputMixerID].dwMuteControlID, enable,
                   "it is not possible to mute this microphone line");
}

int32_t AudioMixerManager::MicrophoneMute(bool& enabled) const {
  SONAVEL_NEED_INPUT_MIXER();
  return GetSwitch(_inputMixerID, _microphoneState[_inputMixerID].muteControlFound,
                   _microphoneState[_inputMixerID].dwMuteControlID, enabled,
                   "it is not possible to mute this microphone line");
}

int32_t AudioMixerManager::MicrophoneBoostIsAvailable(bool& available) {
  SONAVEL_NEED_INPUT_MIXER();
  // Boost means the on/off slot of the record, which the scan fills from an on/off, a loudness or,
  // on a destination line, a plain boolean control.
  available = _microphoneState[_inputMixerID].onOffControlFound;
  return 0;
}

int32_t AudioMixerManager::SetMicrophoneBoost(bool enable) {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "AudioMixerManager::SetMicrophoneBoost(enable=%u)", enable ? 1u : 0u);
  CriticalSectionScoped lock(&_critSect);
  SONAVEL_NEED_INPUT_MIXER();
  // Switches the control in the on/off slot. What that does to the signal is up to the driver, as
  // several control types can end up there.
  return SetSwitch(_inputMixerID, _microphoneState[_inputMixerID].onOffControlFound,
                   _microphoneState[_inputMixerID].dwOnOffControlID, enable,
                   "no boost control exists for this wave-in line");
}

int32_t AudioMixerManager::MicrophoneBoost(bool& enabled) const {
  SONAVEL_NEED_INPUT_MIXER();
  // Reads back the same on/off slot that SetMicrophoneBoost writes, with the same warning when it
  // is empty.
  return GetSwitch(_inputMixerID, _microphoneState[_inputMixerID].onOffControlFound,
                   _microphoneState[_inputMixerID].dwOnOffControlID, enabled,
                   "no boost control exists for this wave-in line");
}

int32_t AudioMixerManager::MicrophoneVolumeIsAvailable(bool& available) {
  SONAVEL_NEED_INPUT_MIXER();
  available = _microphoneState[_inputMixerID].volumeControlFound;
  return 0;
}

// Logs no line of its own at info level, unlike SetSpeakerVolume; SetUnsignedControlValue still
// logs the value at stream level. The value is in the control's own units.
int32_t AudioMixerManager::SetMicrophoneVolume(uint32_t volume) {
  CriticalSectionScoped lock(&_critSect);
  SONAVEL_NEED_INPUT_MIXER();
  return SetUnsignedControlValue(_inputMixerID, _microphoneState[_inputMixerID].dwVolumeControlID,
                                 volume)
             ? 0
             : -1;
}

int32_t AudioMixerManager::MicrophoneVolume(uint32_t& volume) const {
  // Keeps the handle test and the read together, so that a CloseMicrophone or OpenMicrophone on
  // another thread cannot change the mixer ID in between.
  CriticalSectionScoped lock(&_critSect);
  SONAVEL_NEED_INPUT_MIXER();
  DWORD value = 0;
  if (!GetUnsignedControlValue(_inputMixerID, _microphoneState[_inputMixerID].dwVolumeControlID,
                               value)) {
    return -1;
  }
  volume = value;
  return 0;
}

int32_t AudioMixerManager::MaxMicrophoneVolume(uint32_t& maxVolume) const {
  TraceMessage(kTraceStream, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioMixerManager::MaxMicrophoneVolume");
  SONAVEL_NEED_INPUT_MIXER();
  MIXERCONTROLW control{};
  // Fetches the control's description by its ID. On failure maxVolume is not written, so the
  // caller has to check the return value.
  if (!GetLineControl(_inputMixerID, _microphoneState[_inputMixerID].dwVolumeControlID, control)) {
    return -1;
  }
  maxVolume = control.Bounds.dwMaximum;
  return 0;
}

int32_t AudioMixerManager::MinMicrophoneVolume(uint32_t& minVolume) const {
  SONAVEL_NEED_INPUT_MIXER();
  MIXERCONTROLW control{};
  if (!GetLineControl(_inputMixerID, _microphoneState[_inputMixerID].dwVolumeControlID, control)) {
    return -1;
  }
  // The unsigned member of the bounds fits here, because a volume control counts in unsigned
  // units.
  minVolume = control.Bounds.dwMinimum;
  return 0;
}

int32_t AudioMixerManager::MicrophoneVolumeStepSize(uint16_t& stepSize) const {
  SONAVEL_NEED_INPUT_MIXER();
  MIXERCONTROLW control{};
  if (!GetLineControl(_inputMixerID, _microphoneState[_inputMixerID].dwVolumeControlID, control)) {
    return -1;
  }
  // The same cSteps metric as on the speaker side, narrowed from 32 to 16 bits.
  stepSize = static_cast<uint16_t>(control.Metrics.cSteps);
  return 0;
}

// ---- State tables -----------------------------------------------------------------------------

void AudioMixerManager::ClearSpeakerState() {
  for (UINT i = 0; i < kMaxMixerDevices; ++i) {
    ClearSpeakerState(i);
  }
}

// An index outside the table is ignored, so callers can pass a mixer ID without checking it first.
void AudioMixerManager::ClearSpeakerState(UINT idx) {
  if (idx < kMaxMixerDevices) {
    // Assigning a fresh record drops the found flag of the line and those of its controls in one
    // step, so no stale control stays marked as found.
    _speakerState[idx] = SpeakerLineControls{};
  }
}

void AudioMixerManager::ClearMicrophoneState() {
  for (UINT i = 0; i < kMaxMixerDevices; ++i) {
    ClearMicrophoneState(i);
  }
}

void AudioMixerManager::ClearMicrophoneState(UINT idx) {
  if (idx < kMaxMixerDevices) {
    // The microphone record has an on/off slot besides mute and volume; all of them are reset with
    // the line.
    _microphoneState[idx] = MicrophoneLineControls{};
  }
}

bool AudioMixerManager::SpeakerIsValid(UINT idx) const {
  // The range test comes first and guards the array access. An ID beyond the table is simply not
  // valid.
  return idx < kMaxMixerDevices && _speakerState[idx].lineFound;
}

bool AudioMixerManager::MicrophoneIsValid(UINT idx) const {
  return idx < kMaxMixerDevices && _microphoneState[idx].lineFound;
}

// Counts over the whole table and not just the mixers present. That gives the same sum, as a scan
// clears all records before it fills any.
UINT AudioMixerManager::ValidSpeakers() const {
  UINT count = 0;
  for (UINT i = 0; i < kMaxMixerDevices; ++i) {
    count += SpeakerIsValid(i) ? 1 : 0;
  }
  return count;
}

UINT AudioMixerManager::ValidMicrophones() const {
  UINT count = 0;
  for (UINT i = 0; i < kMaxMixerDevices; ++i) {
    count += MicrophoneIsValid(i) ? 1 : 0;
  }
  return count;
}

// ---- Platform queries -------------------------------------------------------------------------

bool AudioMixerManager::GetCapabilities(UINT mixId, MIXERCAPSW& caps, bool trace) const {
  // False covers two cases: the query failed, or the mixer reports no destinations. EnumerateAll
  // skips the mixer on either; the scans ignore the result and rely on the destination count being
  // 0.
  const MMRESULT res = mixerGetDevCapsW(mixId, &caps, sizeof(MIXERCAPSW));
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "mixerGetDevCaps() failed (err=%d)", res);
    // Part of the contract: the scans go on to read the name and destination count after a
    // failure, so both have to be empty.
    std::memset(&caps, 0, sizeof(caps));
    return false;
  }
  if (caps.cDestinations == 0) {
    TraceMessage(kTraceError, kTraceAudioDevice, _id, "invalid number of mixer destinations");
    return false;
  }
  // Set by EnumerateAll for its dump. The scans leave it off, so they log just what they find.
  if (trace) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "===============================================================");
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "Mixer ID %u:", mixId);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "manufacturer ID      : %u", caps.wMid);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "product ID           : %u", caps.wPid);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "version of driver    : %u",
                 caps.vDriverVersion);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "product name         : %s",
                 WideToUTF8(caps.szPname));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "misc. support bits   : %u",
                 static_cast<unsigned>(caps.fdwSupport));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "count of destinations: %u (+)",
                 static_cast<unsigned>(caps.cDestinations));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "===============================================================");
  }
  return true;
}

bool AudioMixerManager::GetDestinationLineInfo(UINT mixId, DWORD destId, MIXERLINEW& line,
                                               bool trace) const {
  // The platform reads cbStruct and dwDestination as input, so both must be set before the call.
  // The rest of the record is output.
  line.cbStruct = sizeof(MIXERLINEW);
  line.dwDestination = destId;
  // destId is an index from 0 up to the mixer's cDestinations, not a line ID; the ID comes back in
  // dwLineID.
  const MMRESULT res = mixerGetLineInfoW(MixerObject(mixId), &line,
                                         MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_DESTINATION);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerGetLineInfo(MIXER_GETLINEINFOF_DESTINATION) failed (err=%d)", res);
    return false;
  }
  if (trace) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "> Destination Line ID %u:", static_cast<unsigned>(destId));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -");
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "destination line index : %u",
                 static_cast<unsigned>(line.dwDestination));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "dwLineID               : %lu (unique)",
                 static_cast<unsigned long>(line.dwLineID));
    TraceStatusAndSupportFlags(line.fdwLine);
    TraceComponentType(line.dwComponentType);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "count of channels      : %u",
                 static_cast<unsigned>(line.cChannels));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "# audio source lines   : %u (+)",
                 static_cast<unsigned>(line.cConnections));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "# controls             : %u (*)",
                 static_cast<unsigned>(line.cControls));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "short name             : %s",
                 WideToUTF8(line.szShortName));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "full name              : %s",
                 WideToUTF8(line.szName));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -");
    TraceTargetType(line.Target.dwType);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "target device ID       : %lu",
                 static_cast<unsigned long>(line.Target.dwDeviceID));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "manufacturer ID        : %u",
                 line.Target.wMid);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "product ID             : %u",
                 line.Target.wPid);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "driver version         : %u",
                 line.Target.vDriverVersion);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "product name           : %s",
                 WideToUTF8(line.Target.szPname));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "---------------------------------------------------------------");
  }
  return true;
}

bool AudioMixerManager::GetSourceLineInfo(UINT mixId, DWORD destId, DWORD srcId, MIXERLINEW& line,
                                          bool trace) const {
  // A source is found by its destination and its index on that destination, counted from 0 up to
  // cConnections. The same srcId under another destination is another line.
  line.cbStruct = sizeof(MIXERLINEW);
  line.dwDestination = destId;
  line.dwSource = srcId;
  const MMRESULT res =
      mixerGetLineInfoW(MixerObject(mixId), &line, MIXER_OBJECTF_MIXER | MIXER_GETLINEINFOF_SOURCE);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerGetLineInfo(MIXER_GETLINEINFOF_SOURCE) failed (err=%d)", res);
    return false;
  }
  if (trace) {
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 " >> Source Line ID %u:", static_cast<unsigned>(srcId));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "destination line index : %u",
                 static_cast<unsigned>(line.dwDestination));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "dwSource               : %u",
                 static_cast<unsigned>(line.dwSource));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "dwLineID               : %lu (unique)",
                 static_cast<unsigned long>(line.dwLineID));
    TraceStatusAndSupportFlags(line.fdwLine);
    TraceComponentType(line.dwComponentType);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "# controls             : %u (*)",
                 static_cast<unsigned>(line.cControls));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "full name              : %s",
                 WideToUTF8(line.szName));
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - -");
    TraceTargetType(line.Target.dwType);
    TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                 "---------------------------------------------------------------");
  }
  return true;
}

// Reads the descriptions of all controls on a line. The buffer must hold line.cControls elements,
// and line must come from one of the two line queries, since its ID and count drive the call.
bool AudioMixerManager::GetAllLineControls(UINT mixId, const MIXERLINEW& line,
                                           MIXERCONTROLW* controls, bool trace) const {
  if (line.cControls == 0) {
    return false;
  }
  MIXERLINECONTROLSW lineControls{};
  lineControls.cbStruct = sizeof(MIXERLINECONTROLSW);
  lineControls.dwLineID = line.dwLineID;
  lineControls.cControls = line.cControls;
  // The size of one element, which the platform uses to step through the caller's array.
  lineControls.cbmxctrl = sizeof(MIXERCONTROLW);
  lineControls.pamxctrl = controls;
  const MMRESULT res = mixerGetLineControlsW(MixerObject(mixId), &lineControls,
                                             MIXER_OBJECTF_MIXER | MIXER_GETLINECONTROLSF_ALL);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerGetLineControls(MIXER_GETLINECONTROLSF_ALL) failed  (err=%d)", res);
    return false;
  }
  if (trace) {
    for (DWORD c = 0; c < line.cControls; ++c) {
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   " >> Control ID %u:", static_cast<unsigned>(c));
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "dwControlID            : %u (unique)",
                   static_cast<unsigned>(controls[c].dwControlID));
      TraceControlType(controls[c].dwControlType);
      TraceControlStatusAndSupportFlags(controls[c].fdwControl);
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "cMultipleItems         : %u",
                   static_cast<unsigned>(controls[c].cMultipleItems));
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "short name             : %s",
                   WideToUTF8(controls[c].szShortName));
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "full name              : %s",
                   WideToUTF8(controls[c].szName));
      // The unit bits of the type decide which half of the Bounds union is meaningful. A volume
      // control has unsigned units, so its limits are printed from dwMinimum and dwMaximum; custom
      // units match neither branch and print no limits.
      const DWORD units = controls[c].dwControlType & MIXERCONTROL_CT_UNITS_MASK;
      if (units == MIXERCONTROL_CT_UNITS_SIGNED || units == MIXERCONTROL_CT_UNITS_DECIBELS) {
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "min signed value       : %ld",
                     static_cast<long>(controls[c].Bounds.lMinimum));
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "max signed value       : %ld",
                     static_cast<long>(controls[c].Bounds.lMaximum));
      } else if (units == MIXERCONTROL_CT_UNITS_UNSIGNED ||
                 units == MIXERCONTROL_CT_UNITS_BOOLEAN || units == MIXERCONTROL_CT_UNITS_PERCENT) {
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "min unsigned value     : %u",
                     static_cast<unsigned>(controls[c].Bounds.dwMinimum));
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "max unsigned value     : %u",
                     static_cast<unsigned>(controls[c].Bounds.dwMaximum));
      }
      if (controls[c].dwControlType != MIXERCONTROL_CONTROLTYPE_CUSTOM) {
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "cSteps                 : %u",
                     static_cast<unsigned>(controls[c].Metrics.cSteps));
      }
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "...............................................................");
      // Logs the current value beneath the description. A failure is reported by the helper itself
      // and does not stop the dump.
      GetControlDetails(mixId, controls[c], true);
      TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
                   "...............................................................");
    }
  }
  return true;
}

// Fetches the description of one control: its bounds, steps and type, but not its current value.
// The value methods below read that.
bool AudioMixerManager::GetLineControl(UINT mixId, DWORD dwControlID,
                                       MIXERCONTROLW& control) const {
  MIXERLINECONTROLSW lineControl{};
  lineControl.cbStruct = sizeof(MIXERLINECONTROLSW);
  // With the ONEBYID flag the platform finds the control by this ID, so no line ID has to be
  // filled in.
  lineControl.dwControlID = dwControlID;
  lineControl.cbmxctrl = sizeof(MIXERCONTROLW);
  lineControl.pamxctrl = &control;
  const MMRESULT res = mixerGetLineControlsW(MixerObject(mixId), &lineControl,
                                             MIXER_OBJECTF_MIXER | MIXER_GETLINECONTROLSF_ONEBYID);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerGetLineControls(MIXER_GETLINECONTROLSF_ONEBYID) failed (err=%d)", res);
    return false;
  }
  return true;
}

bool AudioMixerManager::GetControlDetails(UINT mixId, MIXERCONTROLW& control, bool trace) const {
  // A control without multiple items reports 0 and still has one value, so the buffer needs at
  // least one element.
  const DWORD items = control.cMultipleItems > 0 ? control.cMultipleItems : 1;
  // Room for every item the control reports, however many that is.
  std::vector<LONG> values(items);
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof(MIXERCONTROLDETAILS);
  details.dwControlID = control.dwControlID;
  details.cChannels = 1;
  details.cMultipleItems = control.cMultipleItems;
  // The size of one value. The signed, unsigned and boolean detail records are each 32 bits wide,
  // so a LONG array can receive any of them.
  details.cbDetails = sizeof(LONG);
  details.paDetails = values.data();
  const MMRESULT res = mixerGetControlDetailsW(
      MixerObject(mixId), &details, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)", res);
    return false;
  }
  if (trace) {
    if (items > kMaxMuxItems) {
      TraceMessage(kTraceWarning, kTraceAudioDevice, _id, "cMultipleItems > %d", kMaxMuxItems);
    }
    const DWORD units = control.dwControlType & MIXERCONTROL_CT_UNITS_MASK;
    // The limit applies to the printing: every item has been read, but at most kMaxMuxItems are
    // logged.
    for (DWORD i = 0; i < items && i < kMaxMuxItems; ++i) {
      // All values arrive as raw 32-bit numbers. The control's unit bits say how to print them,
      // with unsigned as the default.
      if (units == MIXERCONTROL_CT_UNITS_SIGNED || units == MIXERCONTROL_CT_UNITS_DECIBELS) {
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "signed value           : %ld",
                     static_cast<long>(values[i]));
      } else if (units == MIXERCONTROL_CT_UNITS_BOOLEAN) {
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "boolean value          : %u",
                     static_cast<unsigned>(values[i]));
      } else {
        TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "unsigned value         : %u",
                     static_cast<unsigned>(values[i]));
      }
    }
  }
  return true;
}

// Reads the current value of a single-value control such as a volume. dwValue is written on
// success alone.
bool AudioMixerManager::GetUnsignedControlValue(UINT mixId, DWORD dwControlID,
                                                DWORD& dwValue) const {
  MIXERCONTROLDETAILS_UNSIGNED value{};
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof(MIXERCONTROLDETAILS);
  details.dwControlID = dwControlID;
  // One channel asks the platform to treat the control as uniform, so a single number stands for
  // left and right together.
  details.cChannels = 1;
  details.cMultipleItems = 0;
  details.cbDetails = sizeof(MIXERCONTROLDETAILS_UNSIGNED);
  details.paDetails = &value;
  const MMRESULT res = mixerGetControlDetailsW(
      MixerObject(mixId), &details, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)", res);
    return false;
  }
  dwValue = value.dwValue;
  return true;
}

// Writes one value for all channels of the control. No range check is made here; a refusal by the
// platform comes back as false with a warning.
bool AudioMixerManager::SetUnsignedControlValue(UINT mixId, DWORD dwControlID,
                                                DWORD dwValue) const {
  TraceMessage(kTraceStream, kTraceAudioDevice, _id,
               "AudioMixerManager::SetUnsignedControlValue(mixId=%u, dwControlID=%d, dwValue=%d)",
               mixId, static_cast<int>(dwControlID), static_cast<int>(dwValue));
  // A local is enough, as the platform reads it through paDetails during the call.
  MIXERCONTROLDETAILS_UNSIGNED value{dwValue};
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof(MIXERCONTROLDETAILS);
  details.dwControlID = dwControlID;
  details.cChannels = 1;
  details.cMultipleItems = 0;
  details.cbDetails = sizeof(MIXERCONTROLDETAILS_UNSIGNED);
  details.paDetails = &value;
  const MMRESULT res = mixerSetControlDetails(MixerObject(mixId), &details,
                                              MIXER_OBJECTF_MIXER | MIXER_SETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerSetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)", res);
    return false;
  }
  return true;
}

bool AudioMixerManager::SetBooleanControlValue(UINT mixId, DWORD dwControlID, bool value) const {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id,
               "AudioMixerManager::SetBooleanControlValue(mixId=%u, dwControlID=%d, value=%d)",
               mixId, static_cast<int>(dwControlID), value ? 1 : 0);
  // Windows keeps the switch as a number, so the bool is written as exactly 1 or 0.
  MIXERCONTROLDETAILS_BOOLEAN boolean{value ? 1 : 0};
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof(MIXERCONTROLDETAILS);
  details.dwControlID = dwControlID;
  details.cChannels = 1;
  details.cMultipleItems = 0;
  // Has to match the record behind paDetails: the boolean one here, the unsigned one for volumes.
  details.cbDetails = sizeof(MIXERCONTROLDETAILS_BOOLEAN);
  details.paDetails = &boolean;
  const MMRESULT res = mixerSetControlDetails(MixerObject(mixId), &details,
                                              MIXER_OBJECTF_MIXER | MIXER_SETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerSetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)", res);
    return false;
  }
  return true;
}

bool AudioMixerManager::GetBooleanControlValue(UINT mixId, DWORD dwControlID, bool& value) const {
  // Starts at 0, and the caller's value is set after the call has succeeded.
  MIXERCONTROLDETAILS_BOOLEAN boolean{};
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof(MIXERCONTROLDETAILS);
  details.dwControlID = dwControlID;
  details.cChannels = 1;
  details.cMultipleItems = 0;
  details.cbDetails = sizeof(MIXERCONTROLDETAILS_BOOLEAN);
  details.paDetails = &boolean;
  const MMRESULT res = mixerGetControlDetailsW(
      MixerObject(mixId), &details, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)", res);
    return false;
  }
  // Any non-zero number counts as on, so drivers that report something other than 1 are handled
  // too.
  value = boolean.fValue != 0;
  return true;
}

// Finds which source a MUX lets through and returns it as a source line index. The items run
// opposite to the sources: with 4 items and item 1 set, the index is 4 - 1 - 1 = 2.
bool AudioMixerManager::GetSelectedMuxSource(UINT mixId, DWORD dwControlID, DWORD cMultipleItems,
                                             UINT& index) const {
  // Without items there is nothing to select, and EnumerateMicrophones then takes no controls for
  // this mixer.
  if (cMultipleItems == 0) {
    return false;
  }
  // Sized by the control's own item count, so that a MUX with many items stays in bounds.
  std::vector<MIXERCONTROLDETAILS_BOOLEAN> items(cMultipleItems);
  MIXERCONTROLDETAILS details{};
  details.cbStruct = sizeof(MIXERCONTROLDETAILS);
  details.dwControlID = dwControlID;
  details.cChannels = 1;
  details.cMultipleItems = cMultipleItems;
  details.cbDetails = sizeof(MIXERCONTROLDETAILS_BOOLEAN);
  details.paDetails = items.data();
  const MMRESULT res = mixerGetControlDetailsW(
      MixerObject(mixId), &details, MIXER_OBJECTF_MIXER | MIXER_GETCONTROLDETAILSF_VALUE);
  if (res != MMSYSERR_NOERROR) {
    TraceMessage(kTraceWarning, kTraceAudioDevice, _id,
                 "mixerGetControlDetails(MIXER_GETCONTROLDETAILSF_VALUE) failed (err=%d)", res);
    return false;
  }
  // The answer when no item is set: the method still returns true and points to source 0.
  index = 0;
  for (DWORD i = 0; i < cMultipleItems; ++i) {
    if (items[i].fValue > 0) {
      // The platform lists the items in the reverse order of the source lines.
      index = static_cast<UINT>(cMultipleItems - i - 1);
      break;
    }
  }
  return true;
}

// Converts into the member buffer _str and returns a pointer to it. The next call overwrites the
// text, so use it at once and at most one result per trace line.
const char* AudioMixerManager::WideToUTF8(const wchar_t* src) const {
  // A length of -1 means src is null-terminated, and the terminator is converted along with the
  // text.
  const int written = WideCharToMultiByte(CP_UTF8, 0, src, -1, _str, static_cast<int>(sizeof(_str)),
                                          nullptr, nullptr);
  // 0 means the conversion failed, for instance because the text does not fit in _str. The
  // buffer's contents cannot be relied on then, so callers get an empty string.
  if (written == 0) {
    _str[0] = '\0';
  }
  return _str;
}

}  // namespace sonavel
