// The mixer manager's diagnostic dump of every mixer, line and control, and its flag and type
// lines.
#include <cstring>
#include <cwchar>
#include <vector>

#include "audio_device/win/wave/audio_mixer_manager_win.h"
#include "system/trace.h"

namespace sonavel {

using namespace platform;

namespace {

// Writes a readable description of the mixer hardware to the trace. EnumerateAll walks from mixer
// to destination line to source line and calls the query helpers with tracing switched on; those
// helpers call back into the Trace methods here to name flags and types. The names come from
// lookup tables that are searched by value, and the raw hexadecimal value is logged beside the
// name, so an unlisted code can still be identified. The walk leaves the speaker and microphone
// records untouched, so it neither needs nor replaces a scan.
struct Name {
  DWORD value;
  const char* text;
};

// Destination and source types can share one table because their values do not overlap. The lookup
// goes by value, so the order of entries does not matter.
const Name kComponentTypes[] = {
    {MIXERLINE_COMPONENTTYPE_DST_UNDEFINED, "(DST_UNDEFINED)"},
    {MIXERLINE_COMPONENTTYPE_DST_DIGITAL, "(DST_DIGITAL)"},
    {MIXERLINE_COMPONENTTYPE_DST_LINE, "(DST_LINE)"},
    {MIXERLINE_COMPONENTTYPE_DST_MONITOR, "(DST_MONITOR)"},
    {MIXERLINE_COMPONENTTYPE_DST_SPEAKERS, "(DST_SPEAKERS)"},
    {MIXERLINE_COMPONENTTYPE_DST_HEADPHONES, "(DST_HEADPHONES)"},
    {MIXERLINE_COMPONENTTYPE_DST_TELEPHONE, "(DST_TELEPHONE)"},
    {MIXERLINE_COMPONENTTYPE_DST_WAVEIN, "(DST_WAVEIN)"},
    {MIXERLINE_COMPONENTTYPE_DST_VOICEIN, "(DST_VOICEIN)"},
    {MIXERLINE_COMPONENTTYPE_SRC_UNDEFINED, "(SRC_UNDEFINED)"},
    {MIXERLINE_COMPONENTTYPE_SRC_DIGITAL, "(SRC_DIGITAL)"},
    {MIXERLINE_COMPONENTTYPE_SRC_LINE, "(SRC_LINE)"},
    {MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE, "(SRC_MICROPHONE)"},
    {MIXERLINE_COMPONENTTYPE_SRC_SYNTHESIZER, "(SRC_SYNTHESIZER)"},
    {MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC, "(SRC_COMPACTDISC)"},
    {MIXERLINE_COMPONENTTYPE_SRC_TELEPHONE, "(SRC_TELEPHONE)"},
    {MIXERLINE_COMPONENTTYPE_SRC_PCSPEAKER, "(SRC_PCSPEAKER)"},
    {MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT, "(SRC_WAVEOUT)"},
    {MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY, "(SRC_AUXILIARY)"},
    {MIXERLINE_COMPONENTTYPE_SRC_ANALOG, "(SRC_ANALOG)"},
};

// These entries hold class bits alone, so a control type has to be masked with
// MIXERCONTROL_CT_CLASS_MASK before it is looked up here.
const Name kControlClasses[] = {
    {MIXERCONTROL_CT_CLASS_CUSTOM, "(CT_CLASS_CUSTOM)"},
    {MIXERCONTROL_CT_CLASS_METER, "(CT_CLASS_METER)"},
    {MIXERCONTROL_CT_CLASS_SWITCH, "(CT_CLASS_SWITCH)"},
    {MIXERCONTROL_CT_CLASS_NUMBER, "(CT_CLASS_NUMBER)"},
    {MIXERCONTROL_CT_CLASS_SLIDER, "(CT_CLASS_SLIDER)"},
    {MIXERCONTROL_CT_CLASS_FADER, "(CT_CLASS_FADER)"},
    {MIXERCONTROL_CT_CLASS_TIME, "(CT_CLASS_TIME)"},
    {MIXERCONTROL_CT_CLASS_LIST, "(CT_CLASS_LIST)"},
};

// These entries are complete control types, with class and unit bits included, and are compared
// with the unmasked value.
const Name kControlTypes[] = {
    {MIXERCONTROL_CONTROLTYPE_CUSTOM, "(CONTROLTYPE_CUSTOM)"},
    {MIXERCONTROL_CONTROLTYPE_BOOLEANMETER, "(CONTROLTYPE_BOOLEANMETER)"},
    {MIXERCONTROL_CONTROLTYPE_SIGNEDMETER, "(CONTROLTYPE_SIGNEDMETER)"},
    {MIXERCONTROL_CONTROLTYPE_PEAKMETER, "(CONTROLTYPE_PEAKMETER)"},
    {MIXERCONTROL_CONTROLTYPE_UNSIGNEDMETER, "(CONTROLTYPE_UNSIGNEDMETER)"},
    {MIXERCONTROL_CONTROLTYPE_BOOLEAN, "(CONTROLTYPE_BOOLEAN)"},
    {MIXERCONTROL_CONTROLTYPE_ONOFF, "(CONTROLTYPE_ONOFF)"},
    {MIXERCONTROL_CONTROLTYPE_MUTE, "(CONTROLTYPE_MUTE)"},
    {MIXERCONTROL_CONTROLTYPE_MONO, "(CONTROLTYPE_MONO)"},
    {MIXERCONTROL_CONTROLTYPE_LOUDNESS, "(CONTROLTYPE_LOUDNESS)"},
    {MIXERCONTROL_CONTROLTYPE_STEREOENH, "(CONTROLTYPE_STEREOENH)"},
    {MIXERCONTROL_CONTROLTYPE_BASS_BOOST, "(CONTROLTYPE_BASS_BOOST)"},
    {MIXERCONTROL_CONTROLTYPE_BUTTON, "(CONTROLTYPE_BUTTON)"},
    {MIXERCONTROL_CONTROLTYPE_DECIBELS, "(CONTROLTYPE_DECIBELS)"},
    {MIXERCONTROL_CONTROLTYPE_SIGNED, "(CONTROLTYPE_SIGNED)"},
    {MIXERCONTROL_CONTROLTYPE_UNSIGNED, "(CONTROLTYPE_UNSIGNED)"},
    {MIXERCONTROL_CONTROLTYPE_PERCENT, "(CONTROLTYPE_PERCENT)"},
    {MIXERCONTROL_CONTROLTYPE_SLIDER, "(CONTROLTYPE_SLIDER)"},
    {MIXERCONTROL_CONTROLTYPE_PAN, "(CONTROLTYPE_PAN)"},
    {MIXERCONTROL_CONTROLTYPE_QSOUNDPAN, "(CONTROLTYPE_QSOUNDPAN)"},
    {MIXERCONTROL_CONTROLTYPE_FADER, "(CONTROLTYPE_FADER)"},
    {MIXERCONTROL_CONTROLTYPE_VOLUME, "(CONTROLTYPE_VOLUME)"},
    {MIXERCONTROL_CONTROLTYPE_BASS, "(CONTROLTYPE_BASS)"},
    {MIXERCONTROL_CONTROLTYPE_TREBLE, "(CONTROLTYPE_TREBLE)"},
    {MIXERCONTROL_CONTROLTYPE_EQUALIZER, "(CONTROLTYPE_EQUALIZER)"},
    {MIXERCONTROL_CONTROLTYPE_SINGLESELECT, "(CONTROLTYPE_SINGLESELECT)"},
    {MIXERCONTROL_CONTROLTYPE_MUX, "(CONTROLTYPE_MUX)"},
    {MIXERCONTROL_CONTROLTYPE_MULTIPLESELECT, "(CONTROLTYPE_MULTIPLESELECT)"},
    {MIXERCONTROL_CONTROLTYPE_MIXER, "(CONTROLTYPE_MIXER)"},
    {MIXERCONTROL_CONTROLTYPE_MICROTIME, "(CONTROLTYPE_MICROTIME)"},
    {MIXERCONTROL_CONTROLTYPE_MILLITIME, "(CONTROLTYPE_MILLITIME)"},
};

// Takes the table by reference to an array, so N is deduced and an added entry is searched without
// a count to update. The result points to a string literal and stays valid for the whole run.
template <size_t N>
const char* NameOf(const Name (&names)[N], DWORD value) {
  for (const Name& name : names) {
    if (name.value == value) {
      return name.text;
    }
  }
  // A text and not null, because the callers hand the result straight to a %s.
  return "(INVALID)";
}

}  // namespace

// Returns 0 even when some mixers or lines could not be read; those are skipped. There is no
// kMaxMixerDevices limit as in the scans, since nothing here indexes the per-mixer tables.
int32_t AudioMixerManager::EnumerateAll() {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%s",
               "sonavel::AudioMixerManager::EnumerateAll");
  const UINT nDevices = mixerGetNumDevs();
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "#mixer devices: %u", nDevices);
  for (UINT mixId = 0; mixId < nDevices; ++mixId) {
    MIXERCAPSW caps{};
    if (!GetCapabilities(mixId, caps, true)) {
      continue;
    }
    for (DWORD destId = 0; destId < caps.cDestinations; ++destId) {
      MIXERLINEW destination{};
      // A destination that cannot be read is skipped together with its sources, because the source
      // count comes from this record.
      if (!GetDestinationLineInfo(mixId, destId, destination, true)) {
        continue;
      }
      // The destination's own controls are logged before its sources, so the trace reads from the
      // top of the tree down.
      TraceControls(mixId, destination);
      for (DWORD srcId = 0; srcId < destination.cConnections; ++srcId) {
        MIXERLINEW source{};
        if (GetSourceLineInfo(mixId, destId, srcId, source, true)) {
          TraceControls(mixId, source);
        }
      }
    }
  }
  return 0;
}

void AudioMixerManager::TraceControls(UINT mixId, const MIXERLINEW& line) const {
  if (line.cControls == 0) {
    return;
  }
  std::vector<MIXERCONTROLW> controls(line.cControls);
  // The result is ignored and the vector is dropped: the call is made for what it logs. The vector
  // must hold cControls elements, as the platform writes that many.
  GetAllLineControls(mixId, line, controls.data(), true);
}

void AudioMixerManager::TraceStatusAndSupportFlags(DWORD fdwLine) const {
  const char* name = "(INVALID)";
  // Compares the whole value, not single bits. Source plus active matches its own case, but a
  // value of 0, or one with a further bit set, keeps "(INVALID)" and is told apart by the logged
  // number.
  switch (fdwLine) {
    case MIXERLINE_LINEF_ACTIVE:
      name = "(ACTIVE DESTINATION)";
      break;
    case MIXERLINE_LINEF_DISCONNECTED:
      name = "(DISCONNECTED)";
      break;
    case MIXERLINE_LINEF_SOURCE:
      name = "(INACTIVE SOURCE)";
      break;
    case MIXERLINE_LINEF_SOURCE | MIXERLINE_LINEF_ACTIVE:
      name = "(ACTIVE SOURCE)";
      break;
    default:
      break;
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "status & support flags : 0x%x %s", fdwLine,
               name);
}

void AudioMixerManager::TraceTargetType(DWORD dwType) const {
  // Indexed by the target type itself, so the order must follow the platform's values 0 to 4. A
  // type of 5 or more gives "(INVALID)" without touching the array.
  static const char* const kNames[] = {"(UNDEFINED)", "(WAVEOUT)", "(WAVEIN)", "(MIDIOUT)",
                                       "(MIDIIN)"};
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "media device type      : 0x%x %s", dwType,
               dwType < 5 ? kNames[dwType] : "(INVALID)");
}

void AudioMixerManager::TraceComponentType(DWORD dwComponentType) const {
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "component type         : 0x%x %s",
               dwComponentType, NameOf(kComponentTypes, dwComponentType));
}

void AudioMixerManager::TraceControlType(DWORD dwControlType) const {
  // Splits off the class: a volume control, type 0x50030001, has class 0x50000000 and is logged as
  // a fader class and then as a volume type.
  const DWORD controlClass = dwControlType & MIXERCONTROL_CT_CLASS_MASK;
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "class type             : 0x%x %s", controlClass,
               NameOf(kControlClasses, controlClass));
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "control type           : 0x%x %s",
               dwControlType, NameOf(kControlTypes, dwControlType));
}

void AudioMixerManager::TraceControlStatusAndSupportFlags(DWORD fdwControl) const {
  // Room for the three texts at once: 19 + 19 + 18 characters and the terminator make 57 of the
  // 96. Check the sum again when adding a flag.
  char flags[96] = "";
  if ((fdwControl & MIXERCONTROL_CONTROLF_DISABLED) != 0) {
    std::strcat(flags, "(CONTROLF_DISABLED)");
  }
  if ((fdwControl & MIXERCONTROL_CONTROLF_MULTIPLE) != 0) {
    std::strcat(flags, "(CONTROLF_MULTIPLE)");
  }
  if ((fdwControl & MIXERCONTROL_CONTROLF_UNIFORM) != 0) {
    std::strcat(flags, "(CONTROLF_UNIFORM)");
  }
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "control support flags  : 0x%x %s", fdwControl,
               flags);
}

void AudioMixerManager::TraceWaveInError(MMRESULT error) const {
  wchar_t text[MAXERRORLENGTH] = {};
  waveInGetErrorTextW(error, text, MAXERRORLENGTH);
  // The size is exact for the longest case: the prefix has 15 characters, wcsncat adds up to
  // MAXERRORLENGTH more, and the terminator takes the sixteenth extra place.
  wchar_t details[MAXERRORLENGTH + 16] = L"Error details: ";
  std::wcsncat(details, text, MAXERRORLENGTH);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%ls", details);
}

void AudioMixerManager::TraceWaveOutError(MMRESULT error) const {
  // Cleared first, so if the lookup fails and writes nothing, the line is logged with the prefix
  // alone. Output codes go through the waveOut lookup, input codes through the waveIn one.
  wchar_t text[MAXERRORLENGTH] = {};
  waveOutGetErrorTextW(error, text, MAXERRORLENGTH);
  wchar_t details[MAXERRORLENGTH + 16] = L"Error details: ";
  std::wcsncat(details, text, MAXERRORLENGTH);
  TraceMessage(kTraceInfo, kTraceAudioDevice, _id, "%ls", details);
}

}  // namespace sonavel
