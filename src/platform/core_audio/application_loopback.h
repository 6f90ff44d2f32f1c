// One application's sound: an extension of our platform layer, not of the platform's Core Audio.
//
// The platform's shared-mode interfaces capture a render endpoint's whole mix; they have no call
// that lists the applications playing on it or captures one of them. This layer's backends can
// (a sound server knows every playback stream and can monitor a single one), so it offers two
// interfaces of its own, found only through QueryInterface with the ids below. An implementation
// that does not have them (the platform's own objects in a Windows build) answers
// E_NOINTERFACE, and callers fall back to what it offers.
//
//   ISonavelAudioSessionList  on IAudioSessionManager (IMMDevice::Activate): the playback
//                             streams of applications on that endpoint, with the application's
//                             name and process id, as the platform's session manager lists
//                             sessions.
//   ISonavelSessionLoopback   on IAudioClient, before Initialize with AUDCLNT_STREAMFLAGS_LOOPBACK:
//                             the loopback stream captures that one session instead of the mix.
#ifndef SONAVEL_PLATFORM_CORE_AUDIO_APPLICATION_LOOPBACK_H_
#define SONAVEL_PLATFORM_CORE_AUDIO_APPLICATION_LOOPBACK_H_

#include "platform/core_audio/core_audio.h"

namespace sonavel {
namespace platform {

inline constexpr IID IID_ISonavelAudioSessionList = {
    0x5E1A0C7B, 0x3D2F, 0x4B8E, {0x9A, 0x61, 0x27, 0xC4, 0x0E, 0x93, 0x5B, 0x12}};
inline constexpr IID IID_ISonavelSessionLoopback = {
    0x5E1A0C7C, 0x3D2F, 0x4B8E, {0x9A, 0x61, 0x27, 0xC4, 0x0E, 0x93, 0x5B, 0x12}};

constexpr size_t kSessionNameChars = 128;

// One application's playback stream on an endpoint.
struct SONAVEL_AUDIO_SESSION {
  UINT64 sessionId;  // names the stream while it plays; never 0, never reused by the backend
  DWORD processId;   // 0 when the application did not say
  wchar_t applicationName[kSessionNameChars];  // zero-terminated, cut to fit
};

// Objects behind these interfaces are released with Release, never deleted through them; the
// system's IUnknown (Windows build) has no virtual destructor, which GCC would otherwise flag.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

class ISonavelAudioSessionList : public IUnknown {
 public:
  // The sessions playing now, in a CoTaskMemAlloc'd array of *count entries (null when there are
  // none) that the caller frees with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE GetPlayingSessions(SONAVEL_AUDIO_SESSION** sessions,
                                                       UINT* count) = 0;
};

// SetLoopbackSession flags. Without SONAVEL_SESSION_FOLLOW_APPLICATION the stream ends when
// the session's stream ends: every later call fails with SONAVEL_E_SESSION_ENDED. With it the
// stream stays valid and delivers nothing until the same application (the same process id and
// name) plays again, and then captures that new stream.
#define SONAVEL_SESSION_FOLLOW_APPLICATION 0x1u

// The monitored session's stream ended (an interface-specific result, FACILITY_ITF).
#define SONAVEL_E_SESSION_ENDED ::sonavel::platform::MakeResult(0x80040200u)

class ISonavelSessionLoopback : public IUnknown {
 public:
  // Before Initialize: E_INVALIDARG for session 0 or unknown flags,
  // AUDCLNT_E_ALREADY_INITIALIZED after it. Initialize then needs AUDCLNT_STREAMFLAGS_LOOPBACK
  // (else E_INVALIDARG) and fails with SONAVEL_E_SESSION_ENDED when the session no longer plays.
  virtual HRESULT STDMETHODCALLTYPE SetLoopbackSession(UINT64 sessionId, DWORD flags) = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_CORE_AUDIO_APPLICATION_LOOPBACK_H_
