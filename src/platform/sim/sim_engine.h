// The simulated audio engine: a process-wide software engine, a backend of the Core Audio
// platform interface (platform/core_audio/backend.h), that behaves like the platform's shared-mode
// engine. Tests, the capture tool and the benchmarks configure it here; the library reaches it only
// through core_audio.h.
//
// Model:
// - Endpoints (render and capture) with an id, a friendly name, a state, an exactly supported set
//   of 16-bit PCM formats, a mix format, a device period and default stream buffer sizes.
// - The engine clock runs while at least one stream is started: one engine thread ticks every
//   active endpoint at its device period on absolute deadlines. Players advance with that clock.
// - A render endpoint mixes, per tick, what its started render clients wrote and what its players
//   supply. Its loopback clients receive that mix in packets of one device period, and nothing
//   while nothing plays (no player, no render client data in that period).
// - A capture endpoint delivers one packet per period to its capture clients, always: the sum of
//   its players and of its cable (what a chosen render endpoint plays), silence without either.
// - Mixing is done in 32-bit float at the endpoint's mix format, so one 16-bit source played in
//   the stream's own format comes back bit-exact. Streams whose rate differs from the mix rate
//   are resampled (libsamplerate), channel counts are mapped.
// - Volume controls (endpoint volume, session volume) keep and report their state; the audio is
//   not scaled by them, so that captures stay bit-exact.
#ifndef SONAVEL_PLATFORM_SIM_SIM_ENGINE_H_
#define SONAVEL_PLATFORM_SIM_SIM_ENGINE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio/core_audio.h"

namespace sonavel::platform::sim {

constexpr REFERENCE_TIME kDefaultDevicePeriod = 100000;  // 10 ms
constexpr REFERENCE_TIME kMinimumDevicePeriod = 30000;   // 3 ms

// The default set-up (Reset). Render: speakers (console and multimedia default) and headphones
// (communications default); capture: the microphone (default for every role).
extern const char* const kSpeakersId;      // "{0.0.0.00000000}.{...}"
extern const char* const kSpeakersName;    // "Speakers (Sonavel Virtual Audio)"
extern const char* const kHeadphonesId;    // "{0.0.0.00000000}.{...}"
extern const char* const kHeadphonesName;  // "Headphones (Sonavel Virtual Audio)"
extern const char* const kMicrophoneId;    // "{0.0.1.00000000}.{...}"
extern const char* const kMicrophoneName;  // "Microphone (Sonavel Virtual Audio)"

// A 16-bit PCM format by rate and channel count.
struct PcmFormat {
  uint32_t sampleRate;
  uint16_t channels;
};

enum class MixSampleType { kFloat32, kInt16 };

// The engine's mix format of an endpoint (what GetMixFormat reports, always supported). The
// default set-up uses 48 kHz stereo 32-bit float, as the platform's engine does.
struct MixFormat {
  uint32_t sampleRate = 48000;
  uint16_t channels = 2;
  MixSampleType sampleType = MixSampleType::kFloat32;
};

// What the endpoint volume control reports and accepts.
struct VolumeConfig {
  DWORD hardwareSupport = ENDPOINT_HARDWARE_SUPPORT_VOLUME | ENDPOINT_HARDWARE_SUPPORT_MUTE;
  UINT channels = 0;  // 0: the mix format's channel count
  float minDb = -65.25f;
  float maxDb = 0.0f;
  float incrementDb = 0.75f;
  UINT stepCount = 88;  // (maxDb - minDb) / incrementDb + 1
  float level = 1.0f;   // scalar 0..1
  bool mute = false;
};

struct EndpointConfig {
  std::string id;            // unique; UTF-8
  std::string friendlyName;  // UTF-8; empty: the property store holds no name
  EDataFlow flow = eRender;
  DWORD state = DEVICE_STATE_ACTIVE;
  // The exactly supported 16-bit PCM formats (IsFormatSupported answers S_OK for these and for
  // the mix format).
  std::vector<PcmFormat> supportedFormats = {{48000, 2}};
  MixFormat mixFormat;
  REFERENCE_TIME devicePeriod = kDefaultDevicePeriod;  // at least kMinimumDevicePeriod
  // Buffer a stream gets when it asks for less (Initialize with duration 0): render clients, and
  // capture and loopback clients.
  REFERENCE_TIME renderBufferDuration = 200000;    // 20 ms
  REFERENCE_TIME captureBufferDuration = 1000000;  // 100 ms
  VolumeConfig volume;
  // The device clock against the system's, in parts per million: at 100 its periods come
  // 100 ppm early, so it plays (and its loopback clients receive) 100 ppm more frames per
  // second than its nominal rate. Packet times stay in system time.
  double clockPpm = 0.0;
  // Streams in 16-bit PCM with one or two channels at any rate are converted when the client
  // asks for it (AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM), as the platform's engine does.
  bool convertsFormats = false;
};

// What a player plays; made by the functions below, started with SimEngine::Play. A player
// produces its sound in its own rate and channels; the engine converts it to the endpoint's mix.
class PlayerDefinition;
class Player {
 public:
  explicit Player(std::shared_ptr<const PlayerDefinition> definition);
  const std::shared_ptr<const PlayerDefinition>& definition() const { return definition_; }

 private:
  std::shared_ptr<const PlayerDefinition> definition_;
};

// A sine tone on every channel, amplitude 0..1 of full scale; plays until stopped.
Player Tone(double frequencyHz, double amplitude = 0.5);
// A logarithmic sweep from startHz to endHz over `seconds`, repeated until stopped.
Player Sweep(double startHz, double endHz, double seconds, double amplitude = 0.5);
// Interleaved 16-bit samples at their own rate and channel count; once, or looped.
Player PcmVector(std::vector<int16_t> samples, uint32_t sampleRate, uint16_t channels,
                 bool loop = false);
// A 16-bit PCM WAV file (any rate and channel count), read now; plays once or looped.
// Empty with a reason in *error when the file cannot be read.
std::optional<Player> WavFile(const std::string& path, bool loop = false,
                              std::string* error = nullptr);
// The built-in programme, repeated until stopped (stereo, -12 dBFS, 5.5 s): 440 Hz on both
// channels (1 s), 880 Hz left only (1 s), 1320 Hz right only (1 s), a 100 Hz to 10 kHz sweep
// (2 s), silence (0.5 s).
Player Programme();

using PlayerHandle = uint64_t;
constexpr PlayerHandle kNoPlayer = 0;

struct Counters {
  uint64_t ticks = 0;                 // endpoint periods processed
  uint64_t framesMixed = 0;           // render endpoint frames mixed while something played
  uint64_t packetsDelivered = 0;      // packets queued to capture and loopback clients
  uint64_t framesDelivered = 0;       // their frames
  uint64_t packetsDropped = 0;        // packets dropped because a client's buffer was full
  uint64_t framesDropped = 0;         // their frames
  uint64_t renderFramesConsumed = 0;  // frames taken from render clients' buffers
  uint64_t renderUnderrunFrames = 0;  // frames a started render client had not supplied in time
  uint64_t eventsSignalled = 0;       // stream events set (event-driven streams)
  uint64_t stalledTicks = 0;          // periods skipped by StallPackets
  uint64_t faultsHit = 0;             // injected faults returned
};

class SimEngine {
 public:
  // Back to the default set-up: every existing stream is invalidated (its calls fail with
  // AUDCLNT_E_DEVICE_INVALIDATED), the engine thread is joined, players, faults, stalls, taps and
  // counters are cleared, and the three default endpoints are added.
  void Reset();
  // Removes every endpoint (existing streams are invalidated).
  void RemoveAllEndpoints();

  // False with a reason for a duplicate or empty id, a period below 3 ms, no mix channels...
  bool AddEndpoint(const EndpointConfig& config, std::string* error = nullptr);
  // The endpoint leaves the enumeration; held devices report DEVICE_STATE_NOTPRESENT and
  // its streams are invalidated. False when unknown.
  bool RemoveEndpoint(const std::string& id);
  // A state other than active invalidates the endpoint's streams; new clients need it active.
  bool SetEndpointState(const std::string& id, DWORD state);
  bool Unplug(const std::string& id);  // SetEndpointState(id, DEVICE_STATE_UNPLUGGED)
  // The default endpoint of a flow (eRender or eCapture) and role. When the chosen default is not
  // active, the first active endpoint of the flow stands in.
  bool SetDefault(EDataFlow flow, ERole role, const std::string& id);
  std::vector<std::string> EndpointIds(EDataFlow flow) const;  // insertion order, every state

  // Players on render endpoints (mixed into what they play) and capture endpoints (what they
  // record). kNoPlayer for an unknown endpoint.
  PlayerHandle Play(const std::string& endpointId, const Player& player);
  bool Stop(PlayerHandle handle);
  void StopAll(const std::string& endpointId);
  bool IsPlaying(PlayerHandle handle) const;  // false once stopped or finished
  // The capture endpoint also records what the render endpoint plays (a virtual cable); an empty
  // renderId disconnects it.
  bool ConnectCable(const std::string& captureId, const std::string& renderId);

  // Makes `operation` ("Interface::Method", e.g. "IAudioClient::Initialize"; "CoCreateInstance"
  // for the enumerator's creation) fail with `result`: `times` calls (1 once, -1 always).
  // Activate and GetService may be narrowed to one interface: "IMMDevice::Activate(IAudioClient)",
  // "IAudioClient::GetService(IAudioClock)". A non-empty endpointId narrows to that endpoint.
  void InjectFault(const std::string& operation, HRESULT result, int times = 1,
                   const std::string& endpointId = {});
  void ClearFaults();
  // A stalled endpoint's clock stands still: no packets, no events, no mixing, no consumption.
  bool StallPackets(const std::string& endpointId, bool stalled);

  // Records what the endpoint produces (its mix, or a capture endpoint's signal) at its mix rate
  // and channels, as 16-bit samples, up to maxFrames from now on.
  bool TapOutput(const std::string& endpointId, size_t maxFrames);
  std::vector<int16_t> TappedOutput(const std::string& endpointId) const;

  // Volume state of an endpoint as the volume controls left it.
  bool EndpointVolume(const std::string& endpointId, float* level, bool* mute) const;

  Counters GetCounters() const;
  Counters GetCounters(const std::string& endpointId) const;  // zeros for an unknown endpoint
  void ResetCounters();

  bool EngineThreadRunning() const;
  int StartedStreams() const;
  int OpenStreams() const;  // initialised audio clients alive
};

// The process-wide engine.
SimEngine& Engine();

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_SIM_ENGINE_H_
