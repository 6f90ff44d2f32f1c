// The backend table below the Core Audio objects. The objects (enumerator, collection,
// endpoint, property store, audio client, capture/render/clock clients, volumes) are written
// once in this folder: they check every argument, keep every state rule (initialised, started,
// a buffer handed out), give every result code and count every live object. A backend only
// answers questions about its endpoints and moves audio:
//
//   AudioBackend     the endpoints of each flow, the defaults, an endpoint by id
//   BackendEndpoint  names, state, mix format and format answers, device period, volumes,
//                    and a stream of a kind (render, capture, loopback) in a format
//   BackendStream    start, stop, reset; read and release packets; acquire and commit render
//                    frames; padding, position; the event to signal; invalidation
//
// The front calls a backend only with arguments it has checked and in an order it allows
// (docs/design-notes.md, "The Core Audio front and its backends"). Every call may fail with
// AUDCLNT_E_DEVICE_INVALIDATED (the device or server went away) or E_OUTOFMEMORY.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_BACKEND_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_BACKEND_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core_audio/core_audio.h"
#include "platform/core_audio/wave_format.h"

namespace sonavel {
namespace platform {

enum class StreamKind { kRender, kCapture, kLoopback };

// What the front asks of Initialize, checked: a well-formed format the endpoint streams (or,
// with `convert`, one it converts to), a buffer duration of at most 2 s (0: the backend's
// default), the stream's kind matching the endpoint's flow.
struct StreamRequest {
  StreamKind kind = StreamKind::kLoopback;
  AudioFormat format;
  REFERENCE_TIME bufferDuration = 0;
  bool eventDriven = false;
  bool convert = false;  // AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM: the backend converts
  // Loopback streams: 0 for the endpoint's mix, else the one session (BackendSession::id) to
  // capture, and whether to follow its application to its next stream when this one ends
  // (platform/core_audio/application_loopback.h).
  uint64_t session = 0;
  bool followApplication = false;
};

// An application's playback stream on a render endpoint.
struct BackendSession {
  uint64_t id = 0;  // never 0
  uint32_t processId = 0;
  std::wstring applicationName;
};

// One initialised stream. Called with the front's client lock held, never concurrently.
class BackendStream {
 public:
  virtual ~BackendStream() = default;

  virtual UINT32 BufferFrames() = 0;
  virtual REFERENCE_TIME Latency() = 0;
  // S_OK, or AUDCLNT_E_DEVICE_INVALIDATED once the stream can no longer be used.
  virtual HRESULT Validity() = 0;
  // Signalled for each period of an event-driven stream, and when the stream is invalidated.
  virtual void SetEvent(HANDLE event) = 0;

  virtual HRESULT Start() = 0;  // stopped
  virtual HRESULT Stop() = 0;   // started
  virtual HRESULT Reset() = 0;  // stopped, no buffer handed out
  virtual HRESULT Padding(UINT32* frames) = 0;
  // Frames played (render) or captured since the start or the last Reset, and the
  // performance-counter time (100-ns units) at which that was true.
  virtual HRESULT Position(UINT64* position, UINT64* qpcPosition) = 0;

  // Capture and loopback streams. ReadPacket: S_OK with the oldest packet (held until
  // ReleasePacket), or AUDCLNT_S_BUFFER_EMPTY. ReleasePacket: 0 (kept) or the packet's frames.
  virtual HRESULT NextPacketSize(UINT32* frames) = 0;
  virtual HRESULT ReadPacket(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                             UINT64* qpcPosition) = 0;
  virtual HRESULT ReleasePacket(UINT32 frames) = 0;

  // Render streams. AcquireFrames: frames fit the free part of the buffer (0 is allowed).
  // CommitFrames: at most the frames acquired.
  virtual HRESULT AcquireFrames(UINT32 frames, BYTE** data) = 0;
  virtual HRESULT CommitFrames(UINT32 frames, bool silent) = 0;
};

// What the endpoint volume control reports.
struct EndpointVolumeState {
  UINT channels = 2;
  float level = 1.0f;  // scalar 0..1
  bool mute = false;
  UINT stepCount = 2;  // at least 2
  float minDb = -65.25f;
  float maxDb = 0.0f;
  float incrementDb = 0.75f;
  DWORD hardwareSupport = 0;
};

struct SessionVolumeState {
  float level = 1.0f;
  bool mute = false;
};

// An endpoint as the backend found it. Handles from enumeration live as long as the IMMDevice;
// Bind gives the handle an audio client or a volume control keeps, which is invalid for good
// once the endpoint stops being active (even if it comes back).
class BackendEndpoint {
 public:
  virtual ~BackendEndpoint() = default;

  virtual const std::wstring& Id() const = 0;
  virtual const std::wstring& FriendlyName() const = 0;  // empty: the store holds none
  virtual const std::wstring& Description() const = 0;   // empty: none
  virtual EDataFlow Flow() const = 0;
  virtual DWORD State() = 0;  // now; DEVICE_STATE_NOTPRESENT once it left

  // AUDCLNT_E_DEVICE_INVALIDATED when the endpoint is not active now.
  virtual HRESULT Bind(std::shared_ptr<BackendEndpoint>* bound) = 0;
  // Bound handles: S_OK while the endpoint is the one bound and active.
  virtual HRESULT Validity() = 0;

  // Formats: what the engine mixes in, and the answer for a well-formed format: S_OK when the
  // endpoint delivers it as it is, else S_FALSE with the closest format it delivers.
  virtual HRESULT MixFormat(AudioFormat* format) = 0;
  virtual HRESULT CheckFormat(const AudioFormat& format, AudioFormat* closest) = 0;
  // True when streams in other 16-bit PCM formats (any rate, one or two channels) are converted
  // on request (AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM).
  virtual bool Converts() = 0;
  virtual void DevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) = 0;

  virtual HRESULT OpenStream(const StreamRequest& request,
                             std::unique_ptr<BackendStream>* stream) = 0;
  // Render endpoints: the applications' streams playing now. A backend without them lists
  // none and refuses a request with a session (E_NOTIMPL).
  virtual HRESULT Sessions(std::vector<BackendSession>* /*sessions*/) { return S_OK; }

  virtual HRESULT GetEndpointVolume(EndpointVolumeState* state) = 0;
  virtual HRESULT SetEndpointLevel(float level) = 0;  // 0..1
  virtual HRESULT SetEndpointMute(bool mute) = 0;
  virtual HRESULT GetSessionVolume(SessionVolumeState* state) = 0;
  virtual HRESULT SetSessionVolume(const SessionVolumeState& state) = 0;
};

using EndpointList = std::vector<std::shared_ptr<BackendEndpoint>>;

// The process's audio system as one backend sees it; an enumerator holds one.
class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual const char* Name() const = 0;

  // The endpoints of a flow (eRender, eCapture or eAll) whose state is in `stateMask` (a
  // non-empty mask of DEVICE_STATE_*), in the backend's stable order.
  virtual HRESULT Endpoints(EDataFlow flow, DWORD stateMask, EndpointList* endpoints) = 0;
  // The default endpoint of a flow and role (eConsole, eMultimedia, eCommunications), or
  // E_NOTFOUND.
  virtual HRESULT DefaultEndpoint(EDataFlow flow, ERole role,
                                  std::shared_ptr<BackendEndpoint>* endpoint) = 0;
  virtual HRESULT FindEndpoint(const std::wstring& id,
                               std::shared_ptr<BackendEndpoint>* endpoint) = 0;

  // An injected result for `operation` ("IAudioClient::Initialize"...) on `endpoint` (may be
  // null), S_OK for none. The front asks before it does anything else.
  virtual HRESULT InjectedFault(const char* /*operation*/, const BackendEndpoint* /*endpoint*/,
                                const char* /*qualifier*/) {
    return S_OK;
  }
};

// ---- The process's backend ------------------------------------------------------------------

// Creates the backend for a new enumerator: the installed one when a test or the tool installed
// one, else the registry's choice made now (platform/backends/registry.h). On Windows, unless
// one is installed or named (SONAVEL_AUDIO_BACKEND), S_OK with null: the system's audio serves.
HRESULT CreateAudioBackend(std::shared_ptr<AudioBackend>* backend);

// Pins one backend for every later enumerator (tests, tools); null returns to the choice made
// at each enumerator creation.
void InstallAudioBackend(std::shared_ptr<AudioBackend> backend);
std::shared_ptr<AudioBackend> InstalledAudioBackend();

// Defined by the registry (platform/backends): chooses by name ("sim", "pulse" or "auto") and
// installs the backend; false with a reason when it is not available. "auto" installs nothing:
// the choice is made again at each enumerator creation.
bool SelectAudioBackend(const std::string& name, std::string* error);
// The installed backend, else the one the automatic choice makes now. Never null on Linux:
// without a sound server the choice is a backend that offers no endpoints. On Windows null when
// the system's audio serves.
std::shared_ptr<AudioBackend> CurrentAudioBackend();

// Why the platform chose as it did (no sound server answered, an unknown backend name...): the
// library forwards these notes to its trace. Without a sink they are dropped.
using PlatformNoteSink = void (*)(bool error, const char* text);
void SetPlatformNoteSink(PlatformNoteSink sink);
void PlatformNote(bool error, const std::string& text);

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_BACKEND_H_
