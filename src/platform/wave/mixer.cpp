// mixer*: one mixer per endpoint (render endpoints first, in waveform output order, then
// capture endpoints), or the topology a test installed.
//
// A render endpoint's mixer has one speaker destination whose volume and mute controls are the
// endpoint volume and mute, with a waveform-output source. A capture endpoint's mixer has one
// wave-in destination without controls and a microphone source with volume and mute (the
// endpoint's) and an on/off control that stands for the microphone boost.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "platform/wave/endpoint_access.h"
#include "platform/wave/wave.h"
#include "platform/wave/wave_common.h"
#include "platform/wave/wave_stream.h"
#include "platform/wave/wave_testing.h"

namespace sonavel {
namespace platform {
namespace wave {
namespace {

// Presents the audio endpoints as mixers made of lines and controls, and answers the winmm mixer
// calls from that model. The calls share one State under its mutex: an object argument is resolved
// to an index in the mixer list, then a line or control is found there by id and described, read
// or written. The list is built on first need and again by mixerGetNumDevs, unless a test has
// installed its own. What a control's value means is settled by its binding, so reads and writes
// go to the model, to the boost map or to the endpoint itself.
constexpr DWORD kVolumeMaximum = 65535;
// Destination line ids carry 0xFFFF in the high word, where a source line id carries its source
// index, so one id lookup can serve both kinds of line.
constexpr DWORD kDestinationLineBase = 0xFFFF0000u;

// Where a control's value lives. kStored keeps it in Control::values, kBoost in State::boost, and
// the two endpoint bindings keep nothing here: each access goes to the endpoint's own volume
// object. A new binding needs a case in both ReadValue and WriteValue.
enum class Binding { kStored, kEndpointVolume, kEndpointMute, kBoost };

// One mixer control as reported by FillControl. The id is 0 until NumberMixer assigns it, and it
// is unique within its mixer but not across mixers.
struct Control {
  DWORD id = 0;
  DWORD type = 0;
  std::wstring name;
  std::vector<LONG> values;  // one per item, or one
  // Stays 0 for a control with a single value, so Details treats 0 as one item and FillControl
  // sets the multiple flag for anything above 0.
  DWORD items = 0;           // cMultipleItems
  DWORD minimum = 0;
  DWORD maximum = 0;
  DWORD steps = 0;
  // The default suits test controls, which never touch an endpoint; MakeControl sets the binding
  // of the endpoint mixers' controls.
  Binding binding = Binding::kStored;
};

// Used for destinations and sources alike. The two are told apart by the id and by
// MIXERLINE_LINEF_SOURCE, both of which NumberMixer sets.
struct Line {
  DWORD id = 0;
  DWORD componentType = 0;
  DWORD flags = 0;
  std::wstring name;
  std::vector<Control> controls;
};

struct Destination {
  Line line;
  std::vector<Line> sources;
};

// One entry of State::mixers, whose position in that vector is the mixer id callers see. Ids
// therefore belong to the current list and are not stored in the mixer.
struct Mixer {
  std::wstring name;
  std::vector<Destination> destinations;
  // The wave device this mixer belongs to, with -1 for none. Endpoint mixers set exactly one of
  // the two numbers; test mixers take both from their description.
  int waveOutDevice = -1;
  int waveInDevice = -1;
  EDataFlow flow = eRender;
  int endpointIndex = -1;  // -1: not an endpoint's mixer
  // Key into State::boost. It identifies the endpoint itself, so the boost setting follows it even
  // when its index changes in a rebuilt list.
  std::wstring endpointId;
};

// What an HMIXER points to. It holds the mixer's index rather than a pointer, because the Mixer
// objects are destroyed whenever the list is rebuilt.
struct OpenMixer {
  UINT id;
};

// Everything the mixer calls share, guarded by the mutex. Functions whose names end in Locked
// expect the caller to hold it already, and must not lock it again since std::mutex is not
// recursive.
struct State {
  std::mutex mutex;
  std::vector<Mixer> mixers;
  bool built = false;
  // While set, neither EnsureBuiltLocked nor mixerGetNumDevs replaces the list with the real
  // endpoints.
  bool testMixers = false;
  std::map<std::wstring, LONG> boost;  // by endpoint id; survives rebuilding
  // Owns the handles given out by mixerOpen. A handle value is looked up here before it is
  // dereferenced, so a stale or made-up one is rejected by its address alone.
  std::unordered_set<const OpenMixer*> open;
};

// The object is allocated once and never destroyed, so a mixer call made while static objects are
// being torn down still finds a usable mutex and list.
State& TheState() {
  static State* const state = new State;
  return *state;
}

// Builds a control with a single value. A volume runs from 0 to 65535 with as many steps; the
// other types used here are switches with the range 0 to 1 and no steps.
Control MakeControl(DWORD type, const wchar_t* name, Binding binding) {
  Control control;
  control.type = type;
  control.name = name;
  control.values = {0};
  control.binding = binding;
  if (type == MIXERCONTROL_CONTROLTYPE_VOLUME) {
    control.maximum = kVolumeMaximum;
    control.steps = kVolumeMaximum;
  } else {
    control.maximum = 1;
  }
  return control;
}

// Gives ids to the lines and controls of a finished mixer. Control ids run from 1 in the order
// destination controls, then the controls of its sources, so a capture endpoint's volume, mute and
// boost get 1, 2 and 3. Adding a control earlier in that order shifts the ids after it.
void NumberMixer(Mixer* mixer) {
  DWORD nextControl = 1;
  for (size_t d = 0; d < mixer->destinations.size(); ++d) {
    Destination& destination = mixer->destinations[d];
    destination.line.id = kDestinationLineBase | static_cast<DWORD>(d);
    for (Control& control : destination.line.controls) {
      control.id = nextControl++;
    }
    for (size_t s = 0; s < destination.sources.size(); ++s) {
      // The source index goes in the high word and the destination index in the low word: source 1
      // of destination 0 is 0x00010000, and source 0 of destination 1 is 0x00000001. Destination 1
      // itself is 0xFFFF0001.
      destination.sources[s].id = (static_cast<DWORD>(s) << 16) | static_cast<DWORD>(d);
      destination.sources[s].flags |= MIXERLINE_LINEF_SOURCE;
      for (Control& control : destination.sources[s].controls) {
        control.id = nextControl++;
      }
    }
  }
}

// Replaces the whole list, so pointers and references into the old mixers end here. When the audio
// system cannot be reached the endpoint lists are empty, which leaves no mixers but still counts
// as built.
void BuildEndpointMixersLocked(State& state) {
  state.mixers.clear();
  // Render endpoints come first, which makes a render mixer's id equal to its waveform output
  // number. With two outputs and one input the ids are 0 and 1 for the outputs and 2 for the
  // input, whose waveInDevice is 0.
  for (EDataFlow flow : {eRender, eCapture}) {
    std::vector<EndpointInfo> endpoints;
    ListActiveEndpoints(flow, &endpoints);
    for (size_t i = 0; i < endpoints.size(); ++i) {
      Mixer mixer;
      mixer.name = endpoints[i].name;
      mixer.flow = flow;
      mixer.endpointIndex = static_cast<int>(i);
      mixer.endpointId = endpoints[i].id;
      Destination destination;
      destination.line.flags = MIXERLINE_LINEF_ACTIVE;
      Line source;
      source.flags = MIXERLINE_LINEF_ACTIVE;
      if (flow == eRender) {
        mixer.waveOutDevice = static_cast<int>(i);
        destination.line.componentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
        destination.line.name = L"Master Volume";
        destination.line.controls = {
            MakeControl(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Master Volume",
                        Binding::kEndpointVolume),
            MakeControl(MIXERCONTROL_CONTROLTYPE_MUTE, L"Master Mute", Binding::kEndpointMute)};
        source.componentType = MIXERLINE_COMPONENTTYPE_SRC_WAVEOUT;
        source.name = L"Wave Out";
      } else {
        mixer.waveInDevice = static_cast<int>(i);
        destination.line.componentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
        destination.line.name = L"Recording Control";
        source.componentType = MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE;
        source.name = L"Microphone";
        source.controls = {
            MakeControl(MIXERCONTROL_CONTROLTYPE_VOLUME, L"Microphone Volume",
                        Binding::kEndpointVolume),
            MakeControl(MIXERCONTROL_CONTROLTYPE_MUTE, L"Microphone Mute", Binding::kEndpointMute),
            MakeControl(MIXERCONTROL_CONTROLTYPE_ONOFF, L"Microphone Boost", Binding::kBoost)};
      }
      // Both push_back calls copy, so the source must be complete before it joins the destination,
      // and the destination before it joins the mixer. Numbering comes after them because it has
      // to reach the copies held by the mixer.
      destination.sources.push_back(source);
      mixer.destinations.push_back(destination);
      NumberMixer(&mixer);
      state.mixers.push_back(std::move(mixer));
    }
  }
  state.built = true;
}

// Builds the list on first need and otherwise leaves it alone, so ids obtained earlier keep their
// meaning between calls until mixerGetNumDevs or a test hook changes the list.
void EnsureBuiltLocked(State& state) {
  if (!state.built && !state.testMixers) {
    BuildEndpointMixersLocked(state);
  }
}

// The mixer id an object argument names, as its flags say.
MMRESULT ResolveMixerLocked(State& state, HMIXEROBJ object, DWORD flags, UINT* mixerId) {
  EnsureBuiltLocked(state);
  // The top four bits tell what the object argument is; the low bits belong to each call's own
  // query flags and are ignored here.
  const DWORD kind = flags & 0xF0000000u;
  const auto value = reinterpret_cast<UINT_PTR>(object);
  // -1 means not asked for. At most one of the two is set below, and the search at the end uses
  // whichever it is.
  int waveOut = -1;
  int waveIn = -1;
  switch (kind) {
    // This kind is the zero value, so a call that passes no object flag has its argument read as a
    // plain mixer id.
    case MIXER_OBJECTF_MIXER:
      if (value >= state.mixers.size()) {
        return MMSYSERR_BADDEVICEID;
      }
      *mixerId = static_cast<UINT>(value);
      return MMSYSERR_NOERROR;
    case MIXER_OBJECTF_HMIXER: {
      const auto* open = reinterpret_cast<const OpenMixer*>(object);
      // Membership is checked before open->id is read, since the pointer comes straight from the
      // caller.
      if (state.open.count(open) == 0) {
        return MMSYSERR_INVALHANDLE;
      }
      *mixerId = open->id;
      return MMSYSERR_NOERROR;
    }
    case MIXER_OBJECTF_HWAVEOUT:
    case MIXER_OBJECTF_HWAVEIN: {
      const EDataFlow flow = kind == MIXER_OBJECTF_HWAVEOUT ? eRender : eCapture;
      // A wave handle is traced to its stream, and the stream's device number then selects the
      // mixer just as a plain device number would. The direction must fit the flag, so an input
      // handle is not looked up as an output.
      WaveStream* stream = LookUpStream(object, flow);
      if (stream == nullptr) {
        return MMSYSERR_INVALHANDLE;
      }
      (flow == eRender ? waveOut : waveIn) = static_cast<int>(stream->DeviceId());
      break;
    }
    case MIXER_OBJECTF_WAVEOUT:
      waveOut = static_cast<int>(value);
      break;
    case MIXER_OBJECTF_WAVEIN:
      waveIn = static_cast<int>(value);
      break;
    default:
      return MMSYSERR_INVALFLAG;
  }
  for (size_t m = 0; m < state.mixers.size(); ++m) {
    // The >= 0 tests are needed because -1 also marks a mixer without such a device; without them
    // an unset number would match the first mixer that lacks one.
    if ((waveOut >= 0 && state.mixers[m].waveOutDevice == waveOut) ||
        (waveIn >= 0 && state.mixers[m].waveInDevice == waveIn)) {
      *mixerId = static_cast<UINT>(m);
      return MMSYSERR_NOERROR;
    }
  }
  return MMSYSERR_NODRIVER;
}

// Cuts a name to fit and always terminates it; characters must be at least 1. In the 16-character
// short name field, "Microphone Volume" becomes "Microphone Volu".
void CopyName(const std::wstring& name, WCHAR* out, size_t characters) {
  std::wcsncpy(out, name.c_str(), characters - 1);
  out[characters - 1] = L'\0';
}

// Writes a complete MIXERLINEW, so callers must have checked that cbStruct covers it. Everything
// the caller put in the structure is wiped, which means query fields such as dwLineID have to be
// compared before this is called.
void FillLine(const Mixer& mixer, const Line& line, DWORD destination, DWORD source,
              DWORD connections, MIXERLINEW* out) {
  // The caller's size is saved across the memset and put back, as it may be larger than the
  // structure known here.
  const DWORD size = out->cbStruct;
  std::memset(out, 0, sizeof(*out));
  out->cbStruct = size;
  out->dwDestination = destination;
  out->dwSource = source;
  out->dwLineID = line.id;
  out->fdwLine = line.flags;
  out->dwComponentType = line.componentType;
  // One channel tells callers that a control has one value for all channels, which is how Details
  // treats it when writing.
  out->cChannels = 1;
  out->cConnections = connections;
  out->cControls = static_cast<DWORD>(line.controls.size());
  CopyName(line.name, out->szShortName, MIXER_SHORT_NAME_CHARS);
  CopyName(line.name, out->szName, MIXER_LONG_NAME_CHARS);
  // A test mixer with neither device keeps the zeroed target, which is the undefined target type.
  // If both are set, the output device wins.
  if (mixer.waveOutDevice >= 0 || mixer.waveInDevice >= 0) {
    out->Target.dwType =
        mixer.waveOutDevice >= 0 ? MIXERLINE_TARGETTYPE_WAVEOUT : MIXERLINE_TARGETTYPE_WAVEIN;
    out->Target.dwDeviceID =
        static_cast<DWORD>(mixer.waveOutDevice >= 0 ? mixer.waveOutDevice : mixer.waveInDevice);
    // These numbers match the manufacturer, product and version that waveOutGetDevCapsW and
    // waveInGetDevCapsW report, so a caller can pair a line with its wave device. Change them
    // together.
    out->Target.wMid = 0xFFFF;
    out->Target.wPid = mixer.waveOutDevice >= 0 ? 1 : 2;
    out->Target.vDriverVersion = 0x0100;
    CopyName(mixer.name, out->Target.szPname, MAXPNAMELEN);
  }
}

// Fills one whole MIXERCONTROLW, cbStruct included, so the caller's array need not be initialised.
// The current value is not part of it; that is read through Details.
void FillControl(const Control& control, MIXERCONTROLW* out) {
  std::memset(out, 0, sizeof(*out));
  out->cbStruct = sizeof(*out);
  out->dwControlID = control.id;
  out->dwControlType = control.type;
  out->fdwControl = control.items > 0 ? MIXERCONTROL_CONTROLF_MULTIPLE : 0;
  out->cMultipleItems = control.items;
  CopyName(control.name, out->szShortName, MIXER_SHORT_NAME_CHARS);
  CopyName(control.name, out->szName, MIXER_LONG_NAME_CHARS);
  out->Bounds.dwMinimum = control.minimum;
  out->Bounds.dwMaximum = control.maximum;
  out->Metrics.cSteps = control.steps;
}

// Finds a line by id; its controls and whether it is a destination.
Line* FindLine(Mixer& mixer, DWORD lineId) {
  for (Destination& destination : mixer.destinations) {
    if (destination.line.id == lineId) {
      return &destination.line;
    }
    for (Line& source : destination.sources) {
      if (source.id == lineId) {
        return &source;
      }
    }
  }
  return nullptr;
}

// Searches the whole mixer, since control ids are unique across its lines, and reports the owning
// line through lineId. The pointer returned is into the mixer list and is valid while the mutex is
// held and the list is unchanged.
Control* FindControl(Mixer& mixer, DWORD controlId, DWORD* lineId) {
  for (Destination& destination : mixer.destinations) {
    for (Line* line = &destination.line; line != nullptr;) {
      for (Control& control : line->controls) {
        if (control.id == controlId) {
          *lineId = line->id;
          return &control;
        }
      }
      break;
    }
    for (Line& source : destination.sources) {
      for (Control& control : source.controls) {
        if (control.id == controlId) {
          *lineId = source.id;
          return &control;
        }
      }
    }
  }
  return nullptr;
}

// Opens the endpoint's volume object for one access. The device is released on every path, while
// the volume object is left to the caller, who must release it even on false. The role passed has
// no effect, as mixers with endpoint-bound controls have a non-negative index.
bool WithEndpointVolume(const Mixer& mixer, IAudioEndpointVolume** volume) {
  IMMDevice* device = nullptr;
  const bool ok = SUCCEEDED(OpenEndpoint(mixer.flow, mixer.endpointIndex, eConsole, &device)) &&
                  device != nullptr && SUCCEEDED(ActivateEndpointVolume(device, volume)) &&
                  *volume != nullptr;
  ReleaseAndClear(&device);
  return ok;
}

// Fetches the current value of one item. Endpoint volume and mute are asked for afresh each time,
// so changes made elsewhere in the system show up; an endpoint that cannot be opened gives
// MMSYSERR_ERROR and leaves value as it was.
MMRESULT ReadValue(State& state, const Mixer& mixer, const Control& control, DWORD item,
                   LONG* value) {
  switch (control.binding) {
    case Binding::kStored:
      *value = item < control.values.size() ? control.values[item] : 0;
      return MMSYSERR_NOERROR;
    case Binding::kBoost:
      *value = state.boost[mixer.endpointId];
      return MMSYSERR_NOERROR;
    case Binding::kEndpointVolume:
    case Binding::kEndpointMute: {
      IAudioEndpointVolume* volume = nullptr;
      MMRESULT result = MMSYSERR_ERROR;
      if (WithEndpointVolume(mixer, &volume)) {
        if (control.binding == Binding::kEndpointVolume) {
          float level = 0.0f;
          if (SUCCEEDED(volume->GetMasterVolumeLevelScalar(&level))) {
            *value = static_cast<LONG>(level * static_cast<float>(control.maximum) + 0.5f);
            result = MMSYSERR_NOERROR;
          }
        } else {
          BOOL mute = FALSE;
          if (SUCCEEDED(volume->GetMute(&mute))) {
            *value = mute ? 1 : 0;
            result = MMSYSERR_NOERROR;
          }
        }
      }
      ReleaseAndClear(&volume);
      return result;
    }
  }
  return MMSYSERR_ERROR;
}

MMRESULT WriteValue(State& state, Mixer& mixer, Control& control, DWORD item, LONG value) {
  switch (control.binding) {
    case Binding::kStored:
      // An item beyond the stored values is ignored and still reported as success, mirroring the 0
      // that ReadValue returns for it.
      if (item < control.values.size()) {
        control.values[item] = value;
      }
      return MMSYSERR_NOERROR;
    case Binding::kBoost:
      // Boost exists only in this map and does not reach the device. Any non-zero value is stored
      // as 1 to stay within the control's range.
      state.boost[mixer.endpointId] = value != 0 ? 1 : 0;
      return MMSYSERR_NOERROR;
    case Binding::kEndpointVolume:
    case Binding::kEndpointMute: {
      IAudioEndpointVolume* volume = nullptr;
      MMRESULT result = MMSYSERR_ERROR;
      if (WithEndpointVolume(mixer, &volume)) {
        HRESULT hr = E_FAIL;
        if (control.binding == Binding::kEndpointVolume) {
          // The cap keeps the scalar at or below 1.0: 70000 becomes 65535 and is sent as 1.0,
          // while 32768 is sent as about 0.50001.
          const DWORD clamped = std::min<DWORD>(static_cast<DWORD>(value), control.maximum);
          hr = volume->SetMasterVolumeLevelScalar(
              static_cast<float>(clamped) / static_cast<float>(control.maximum), nullptr);
        } else {
          hr = volume->SetMute(value != 0 ? TRUE : FALSE, nullptr);
        }
        result = SUCCEEDED(hr) ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
      }
      ReleaseAndClear(&volume);
      return result;
    }
  }
  return MMSYSERR_ERROR;
}

// Shared body of the get and set calls. It validates the structure, resolves the mixer and the
// control, then walks the caller's array. The mutex is held throughout, including the calls to the
// endpoint, so control points into a list that cannot be rebuilt meanwhile.
MMRESULT Details(HMIXEROBJ object, LPMIXERCONTROLDETAILS details, DWORD flags, bool set) {
  if (details == nullptr || details->cbStruct < sizeof(MIXERCONTROLDETAILS) ||
      details->paDetails == nullptr || details->cChannels == 0) {
    return MMSYSERR_INVALPARAM;
  }
  // Values are the one kind of detail served; a request for item texts, for instance, ends here.
  if ((flags & MIXER_GETCONTROLDETAILSF_QUERYMASK) != MIXER_GETCONTROLDETAILSF_VALUE) {
    return MMSYSERR_NOTSUPPORTED;
  }
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  UINT mixerId = 0;
  // MMSYSERR_NOERROR is 0, so the branch is taken for errors alone. The same form is used
  // throughout this file.
  if (MMRESULT result = ResolveMixerLocked(state, object, flags, &mixerId)) {
    return result;
  }
  Mixer& mixer = state.mixers[mixerId];
  DWORD lineId = 0;
  Control* control = FindControl(mixer, details->dwControlID, &lineId);
  if (control == nullptr) {
    return MIXERR_INVALCONTROL;
  }
  const DWORD items = control->items > 0 ? control->items : 1;
  // Each element must hold at least a LONG. For a control with several items the caller has to
  // state the exact count, because that count sets the layout of the array walked below.
  if (details->cbDetails < sizeof(LONG) ||
      (control->items > 0 && details->cMultipleItems != control->items)) {
    return MMSYSERR_INVALPARAM;
  }
  auto* bytes = static_cast<uint8_t*>(details->paDetails);
  for (DWORD channel = 0; channel < details->cChannels; ++channel) {
    for (DWORD item = 0; item < items; ++item) {
      // The array is ordered by channel, then by item, with cbDetails as the stride. With 3 items
      // of 4 bytes, item 2 of channel 1 is at (1 * 3 + 2) * 4 = 20 bytes.
      LONG* slot = reinterpret_cast<LONG*>(bytes + (channel * items + item) * details->cbDetails);
      MMRESULT result = set ? WriteValue(state, mixer, *control, item, *slot)
                            : ReadValue(state, mixer, *control, item, slot);
      if (result != MMSYSERR_NOERROR) {
        return result;
      }
    }
    // A read goes on to fill every channel with the same value, whereas a write takes channel 0
    // and ignores the rest.
    if (set) {
      break;  // one value for every channel (the controls are uniform)
    }
  }
  return MMSYSERR_NOERROR;
}

}  // namespace
}  // namespace wave

using wave::TheState;

// Enumerates the endpoints anew on every call, which is how added or removed devices become
// visible. Mixer ids may name different endpoints afterwards. Installed test mixers are left in
// place.
UINT WINAPI mixerGetNumDevs() {
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.testMixers) {
    wave::BuildEndpointMixersLocked(state);
  }
  return static_cast<UINT>(state.mixers.size());
}

MMRESULT WINAPI mixerGetDevCapsW(UINT_PTR mixerId, LPMIXERCAPSW caps, UINT size) {
  if (MMRESULT fault = wave::InjectedFault("mixerGetDevCapsW")) {
    return fault;
  }
  if (caps == nullptr || size < sizeof(MIXERCAPSW)) {
    return MMSYSERR_INVALPARAM;
  }
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  UINT id = 0;
  // An open mixer handle is taken as well as an id.
  const DWORD kind = state.open.count(reinterpret_cast<const wave::OpenMixer*>(mixerId)) != 0
                         ? MIXER_OBJECTF_HMIXER
                         : MIXER_OBJECTF_MIXER;
  if (MMRESULT result =
          wave::ResolveMixerLocked(state, reinterpret_cast<HMIXEROBJ>(mixerId), kind, &id)) {
    return result;
  }
  const wave::Mixer& mixer = state.mixers[id];
  std::memset(caps, 0, sizeof(*caps));
  caps->wMid = 0xFFFF;
  caps->wPid = 3;
  caps->vDriverVersion = 0x0100;
  wave::CopyName(mixer.name, caps->szPname, MAXPNAMELEN);
  caps->cDestinations = static_cast<DWORD>(mixer.destinations.size());
  return MMSYSERR_NOERROR;
}

// The id may also be a wave device number or a handle, as the top flag bits say. The result is a
// heap-allocated OpenMixer that lives until mixerClose; the callback arguments are not used.
MMRESULT WINAPI mixerOpen(LPHMIXER mixer, UINT mixerId, DWORD_PTR /*callback*/,
                          DWORD_PTR /*instance*/, DWORD flags) {
  if (MMRESULT fault = wave::InjectedFault("mixerOpen")) {
    return fault;
  }
  if (mixer == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  UINT id = 0;
  if (MMRESULT result = wave::ResolveMixerLocked(
          state, reinterpret_cast<HMIXEROBJ>(static_cast<UINT_PTR>(mixerId)), flags & 0xF0000000u,
          &id)) {
    return result;
  }
  auto* open = new (std::nothrow) wave::OpenMixer{id};
  if (open == nullptr) {
    return MMSYSERR_NOMEM;
  }
  // Registration is what makes the handle valid for later calls, and the live count goes up with
  // it. mixerClose undoes both.
  state.open.insert(open);
  ++wave::TheCounters().liveHandles;
  *mixer = reinterpret_cast<HMIXER>(open);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerClose(HMIXER mixer) {
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto* open = reinterpret_cast<wave::OpenMixer*>(mixer);
  // Erasing doubles as the validity check: a null, unknown or already closed handle removes
  // nothing and is refused before the count or the memory is touched.
  if (state.open.erase(open) == 0) {
    return MMSYSERR_INVALHANDLE;
  }
  --wave::TheCounters().liveHandles;
  delete open;
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI mixerGetID(HMIXEROBJ object, UINT* mixerId, DWORD flags) {
  if (MMRESULT fault = wave::InjectedFault("mixerGetID")) {
    return fault;
  }
  if (mixerId == nullptr) {
    return MMSYSERR_INVALPARAM;
  }
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return wave::ResolveMixerLocked(state, object, flags, mixerId);
}

// The structure is both question and answer. Its fields are compared with each line according to
// the query flag, and the first match overwrites it. A query kind not compared here matches
// nothing and ends as MIXERR_INVALLINE.
MMRESULT WINAPI mixerGetLineInfoW(HMIXEROBJ object, LPMIXERLINEW line, DWORD flags) {
  if (MMRESULT fault = wave::InjectedFault("mixerGetLineInfoW")) {
    return fault;
  }
  if (line == nullptr || line->cbStruct < sizeof(MIXERLINEW)) {
    return MMSYSERR_INVALPARAM;
  }
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  UINT id = 0;
  if (MMRESULT result = wave::ResolveMixerLocked(state, object, flags, &id)) {
    return result;
  }
  wave::Mixer& mixer = state.mixers[id];
  const DWORD query = flags & MIXER_GETLINEINFOF_QUERYMASK;
  for (size_t d = 0; d < mixer.destinations.size(); ++d) {
    wave::Destination& destination = mixer.destinations[d];
    const DWORD connections = static_cast<DWORD>(destination.sources.size());
    // A destination is tried before its own sources, so for a component type shared by several
    // lines the earliest in that order is returned.
    const bool destinationMatches =
        (query == MIXER_GETLINEINFOF_DESTINATION && line->dwDestination == d) ||
        (query == MIXER_GETLINEINFOF_LINEID && line->dwLineID == destination.line.id) ||
        (query == MIXER_GETLINEINFOF_COMPONENTTYPE &&
         line->dwComponentType == destination.line.componentType);
    if (destinationMatches) {
      wave::FillLine(mixer, destination.line, static_cast<DWORD>(d), 0, connections, line);
      return MMSYSERR_NOERROR;
    }
    for (size_t s = 0; s < destination.sources.size(); ++s) {
      const wave::Line& source = destination.sources[s];
      const bool sourceMatches =
          (query == MIXER_GETLINEINFOF_SOURCE && line->dwDestination == d && line->dwSource == s) ||
          (query == MIXER_GETLINEINFOF_LINEID && line->dwLineID == source.id) ||
          (query == MIXER_GETLINEINFOF_COMPONENTTYPE &&
           line->dwComponentType == source.componentType);
      if (sourceMatches) {
        wave::FillLine(mixer, source, static_cast<DWORD>(d), static_cast<DWORD>(s), 0, line);
        return MMSYSERR_NOERROR;
      }
    }
  }
  return MIXERR_INVALLINE;
}

MMRESULT WINAPI mixerGetLineControlsW(HMIXEROBJ object, LPMIXERLINECONTROLSW controls,
                                      DWORD flags) {
  if (MMRESULT fault = wave::InjectedFault("mixerGetLineControlsW")) {
    return fault;
  }
  // cbmxctrl must cover a whole MIXERCONTROLW because FillControl clears and writes the full
  // structure at each element.
  if (controls == nullptr || controls->cbStruct < sizeof(MIXERLINECONTROLSW) ||
      controls->pamxctrl == nullptr || controls->cbmxctrl < sizeof(MIXERCONTROLW)) {
    return MMSYSERR_INVALPARAM;
  }
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  UINT id = 0;
  if (MMRESULT result = wave::ResolveMixerLocked(state, object, flags, &id)) {
    return result;
  }
  wave::Mixer& mixer = state.mixers[id];
  switch (flags & MIXER_GETLINECONTROLSF_QUERYMASK) {
    case MIXER_GETLINECONTROLSF_ALL: {
      wave::Line* line = wave::FindLine(mixer, controls->dwLineID);
      if (line == nullptr) {
        return MIXERR_INVALLINE;
      }
      // The count must equal the line's own, which mixerGetLineInfoW reports in cControls, so the
      // loop below cannot run past what the caller declared. A line without controls is refused
      // too.
      if (controls->cControls != line->controls.size() || line->controls.empty()) {
        return MMSYSERR_INVALPARAM;
      }
      auto* bytes = reinterpret_cast<uint8_t*>(controls->pamxctrl);
      for (size_t i = 0; i < line->controls.size(); ++i) {
        // Steps by the caller's element size, not by sizeof, so larger elements stay aligned with
        // the caller's view of the array.
        wave::FillControl(line->controls[i],
                          reinterpret_cast<MIXERCONTROLW*>(bytes + i * controls->cbmxctrl));
      }
      return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYID: {
      DWORD lineId = 0;
      wave::Control* control = wave::FindControl(mixer, controls->dwControlID, &lineId);
      if (control == nullptr) {
        return MIXERR_INVALCONTROL;
      }
      // The caller named just the control, so the line that owns it is handed back as well.
      controls->dwLineID = lineId;
      wave::FillControl(*control, controls->pamxctrl);
      return MMSYSERR_NOERROR;
    }
    case MIXER_GETLINECONTROLSF_ONEBYTYPE: {
      wave::Line* line = wave::FindLine(mixer, controls->dwLineID);
      if (line == nullptr) {
        return MIXERR_INVALLINE;
      }
      // The first control of the type wins; further ones on the same line are reached by id or by
      // asking for all.
      for (const wave::Control& control : line->controls) {
        if (control.type == controls->dwControlType) {
          wave::FillControl(control, controls->pamxctrl);
          return MMSYSERR_NOERROR;
        }
      }
      return MIXERR_INVALCONTROL;
    }
    default:
      return MMSYSERR_INVALFLAG;
  }
}

MMRESULT WINAPI mixerGetControlDetailsW(HMIXEROBJ object, LPMIXERCONTROLDETAILS details,
                                        DWORD flags) {
  if (MMRESULT fault = wave::InjectedFault("mixerGetControlDetailsW")) {
    return fault;
  }
  return wave::Details(object, details, flags, false);
}

MMRESULT WINAPI mixerSetControlDetails(HMIXEROBJ object, LPMIXERCONTROLDETAILS details,
                                       DWORD flags) {
  if (MMRESULT fault = wave::InjectedFault("mixerSetControlDetails")) {
    return fault;
  }
  return wave::Details(object, details, flags, true);
}

namespace testing {

// Replaces the list with described mixers whose controls are all kStored, so tests read and write
// values without an audio device. Ids are assigned by NumberMixer exactly as for endpoints.
void InstallTestMixers(std::vector<TestMixer> mixers) {
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.mixers.clear();
  for (const TestMixer& description : mixers) {
    wave::Mixer mixer;
    mixer.name = description.name;
    mixer.waveOutDevice = description.waveOutDevice;
    mixer.waveInDevice = description.waveInDevice;
    const auto toLine = [](const TestMixerLine& in) {
      wave::Line line;
      line.componentType = in.componentType;
      line.flags = in.flags;
      line.name = in.name;
      for (const TestMixerControl& c : in.controls) {
        wave::Control control;
        control.type = c.type;
        control.name = c.name;
        // An empty value list becomes a single 0, so item 0 can always be read. Two or more values
        // make a multiple-item control: {5, 6, 7} gives items = 3, while {5} gives items = 0.
        control.values = c.values.empty() ? std::vector<LONG>{0} : c.values;
        control.items = c.values.size() > 1 ? static_cast<DWORD>(c.values.size()) : 0;
        control.minimum = c.minimum;
        control.maximum = c.maximum;
        control.steps = c.steps;
        line.controls.push_back(control);
      }
      return line;
    };
    for (const TestMixerDestination& d : description.destinations) {
      wave::Destination destination;
      destination.line = toLine(d.line);
      for (const TestMixerLine& s : d.sources) {
        destination.sources.push_back(toLine(s));
      }
      mixer.destinations.push_back(destination);
    }
    wave::NumberMixer(&mixer);
    state.mixers.push_back(std::move(mixer));
  }
  // Both flags are needed: testMixers stops mixerGetNumDevs from rebuilding, and built marks the
  // list as ready for use.
  state.testMixers = true;
  state.built = true;
}

// Drops the installed mixers and every boost setting. Nothing is enumerated here; the next mixer
// call that needs the list builds it.
void UseEndpointMixers() {
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.testMixers = false;
  state.built = false;
  state.mixers.clear();
  state.boost.clear();
}

// Reads item 0 of a control without going through the exported calls. It does not build the list,
// so it returns false for any id until a mixer call or InstallTestMixers has filled it.
bool TestMixerValue(UINT mixerId, DWORD controlId, LONG* value) {
  wave::State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (mixerId >= state.mixers.size()) {
    return false;
  }
  DWORD lineId = 0;
  wave::Control* control = wave::FindControl(state.mixers[mixerId], controlId, &lineId);
  if (control == nullptr) {
    return false;
  }
  return wave::ReadValue(state, state.mixers[mixerId], *control, 0, value) == MMSYSERR_NOERROR;
}

}  // namespace testing
}  // namespace platform
}  // namespace sonavel
