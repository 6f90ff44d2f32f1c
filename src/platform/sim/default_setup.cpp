// The engine's default set-up: two speakers-like render endpoints and a microphone.
#include "platform/sim/engine_core.h"

namespace sonavel::platform::sim {

// Each id is used both in an endpoint's config and in the defaults map, so the shared constant
// keeps the two texts equal.
const char* const kSpeakersId = "{0.0.0.00000000}.{3f2a8c41-7d1e-4b6a-9c05-2e8f61d4a7b3}";
const char* const kSpeakersName = "Speakers (Sonavel Virtual Audio)";
const char* const kHeadphonesId = "{0.0.0.00000000}.{b81d5e02-94c7-4f3e-a6d9-0c4b7e13f528}";
const char* const kHeadphonesName = "Headphones (Sonavel Virtual Audio)";
const char* const kMicrophoneId = "{0.0.1.00000000}.{5c9e3a17-28f4-4d0b-b3e6-71a4d2c8f90e}";
const char* const kMicrophoneName = "Microphone (Sonavel Virtual Audio)";

// Rebuilds the set-up from nothing, so it can be called again after endpoints or defaults have
// been changed.
void EngineCore::InstallDefaults() {
  // The loop ends only because each RemoveLocked call takes its endpoint out of the list; removal
  // has to stay immediate.
  while (!endpoints.empty()) {
    RemoveLocked(endpoints.back()->config.id);
  }
  defaults.clear();

  EndpointConfig speakers;
  speakers.id = kSpeakersId;
  speakers.friendlyName = kSpeakersName;
  speakers.flow = eRender;
  // Each pair is a sample rate followed by a channel count.
  speakers.supportedFormats = {{48000, 2}, {48000, 1}, {44100, 2}, {44100, 1}};
  AddEndpointLocked(speakers, nullptr);

  EndpointConfig headphones;
  headphones.id = kHeadphonesId;
  headphones.friendlyName = kHeadphonesName;
  headphones.flow = eRender;
  headphones.supportedFormats = {{48000, 2}, {44100, 2}};
  AddEndpointLocked(headphones, nullptr);

  EndpointConfig microphone;
  microphone.id = kMicrophoneId;
  microphone.friendlyName = kMicrophoneName;
  microphone.flow = eCapture;
  microphone.supportedFormats = {{48000, 2}, {48000, 1}, {44100, 1}, {16000, 1}};
  AddEndpointLocked(microphone, nullptr);

  // Defaults are kept per flow and role. Communications goes to the headphones while the other
  // render roles go to the speakers, so a caller that asks for the wrong role gets a different
  // device.
  defaults[{eRender, eConsole}] = kSpeakersId;
  defaults[{eRender, eMultimedia}] = kSpeakersId;
  defaults[{eRender, eCommunications}] = kHeadphonesId;
  // There is one capture endpoint, so it serves all three roles.
  for (const ERole role : {eConsole, eMultimedia, eCommunications}) {
    defaults[{eCapture, role}] = kMicrophoneId;
  }
}

}  // namespace sonavel::platform::sim
