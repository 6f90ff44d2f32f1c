// The endpoint volume, the session manager and the simple volume of the endpoint's default
// session (the process's own streams on it).
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/core_audio/application_loopback.h"
#include "platform/core_audio/com_object.h"
#include "platform/core_audio/objects.h"

namespace sonavel {
namespace platform {
namespace {

bool IsLevel(float level) {
  return level >= 0.0f && level <= 1.0f;  // false for NaN
}

// Base of the controls on one bound endpoint.
template <class Interface>
class EndpointControl : public ComObject<Interface> {
 public:
  // The control shares ownership of both objects, so it keeps working after whoever created it has
  // let them go.
  EndpointControl(std::shared_ptr<AudioBackend> backend, std::shared_ptr<BackendEndpoint> endpoint)
      : backend_(std::move(backend)), endpoint_(std::move(endpoint)) {}

 protected:
  // S_OK means no fault is injected for this operation. Callers test the result with a plain `hr`,
  // not FAILED, so an injected success code such as S_FALSE also ends the call and is returned as
  // it stands.
  HRESULT Fault(const char* operation) const {
    return backend_->InjectedFault(operation, endpoint_.get(), nullptr);
  }
  // Reads the endpoint volume and lets `apply` fill the caller's outputs (all given).
  template <class Apply>
  HRESULT ReadVolume(const char* operation, bool outputsGiven, Apply apply) {
    // The order decides which error a caller sees: an injected fault first, then a missing output,
    // then the endpoint's own state. A null output on an invalid endpoint therefore gives
    // E_POINTER.
    if (HRESULT hr = Fault(operation); hr) {
      return hr;
    }
    if (!outputsGiven) {
      return E_POINTER;
    }
    return Guarded([&]() -> HRESULT {
      EndpointVolumeState state;
      if (HRESULT hr = Valid(); FAILED(hr)) {
        return hr;
      }
      if (HRESULT hr = endpoint_->GetEndpointVolume(&state); FAILED(hr)) {
        return hr;
      }
      // Reached only once the endpoint is valid and its state has been read, so a failed call
      // leaves the caller's outputs as they were.
      apply(state);
      return S_OK;
    });
  }
  HRESULT Valid() { return endpoint_->Validity(); }

  const std::shared_ptr<AudioBackend> backend_;
  const std::shared_ptr<BackendEndpoint> endpoint_;
};

class EndpointVolume final : public EndpointControl<IAudioEndpointVolume> {
 public:
  using EndpointControl::EndpointControl;

  HRESULT STDMETHODCALLTYPE GetChannelCount(UINT* channelCount) override {
    // The pointer test is only passed along here. The lambda may dereference the output because
    // ReadVolume calls it after that test has succeeded.
    return ReadVolume("IAudioEndpointVolume::GetChannelCount", channelCount != nullptr,
                      [&](const EndpointVolumeState& state) { *channelCount = state.channels; });
  }

  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevelScalar(float level, LPCGUID) override {
    if (HRESULT hr = Fault("IAudioEndpointVolume::SetMasterVolumeLevelScalar"); hr) {
      return hr;
    }
    // Out-of-range levels are refused, not clamped: 1.01 gives E_INVALIDARG and the endpoint keeps
    // its level, while 0.0 and 1.0 themselves are accepted. The second argument, the event
    // context, is ignored.
    if (!IsLevel(level)) {
      return E_INVALIDARG;
    }
    return Guarded([&]() -> HRESULT {
      if (HRESULT hr = Valid(); FAILED(hr)) {
        return hr;
      }
      return endpoint_->SetEndpointLevel(level);
    });
  }

  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevelScalar(float* level) override {
    return ReadVolume("IAudioEndpointVolume::GetMasterVolumeLevelScalar", level != nullptr,
                      [&](const EndpointVolumeState& state) { *level = state.level; });
  }

  HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID) override {
    if (HRESULT hr = Fault("IAudioEndpointVolume::SetMute"); hr) {
      return hr;
    }
    return Guarded([&]() -> HRESULT {
      EndpointVolumeState state;
      if (HRESULT hr = Valid(); FAILED(hr)) {
        return hr;
      }
      // The old state has to be read before the set. Read afterwards, it would already hold the
      // new mute value and the comparison at the end could not tell a change from a repeat.
      if (HRESULT hr = endpoint_->GetEndpointVolume(&state); FAILED(hr)) {
        return hr;
      }
      // BOOL is an integer, so it is reduced to a bool before it is compared: a caller passing 5
      // means muted just as one passing TRUE does.
      const bool muted = mute != FALSE;
      // The set goes to the endpoint even when the value is the same; only the result code
      // differs. Callers should test with SUCCEEDED or FAILED, since S_FALSE is a success and not
      // equal to S_OK.
      if (HRESULT hr = endpoint_->SetEndpointMute(muted); FAILED(hr)) {
        return hr;
      }
      // The platform answers S_FALSE when nothing changes.
      return state.mute != muted ? S_OK : S_FALSE;
    });
  }

  HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override {
    return ReadVolume("IAudioEndpointVolume::GetMute", mute != nullptr,
                      [&](const EndpointVolumeState& state) { *mute = state.mute ? TRUE : FALSE; });
  }

  HRESULT STDMETHODCALLTYPE GetVolumeStepInfo(UINT* step, UINT* stepCount) override {
    // Both outputs are required. Steps count from 0, so the level is scaled by stepCount - 1 and
    // rounded to the nearest step: with 51 steps, level 0.5 gives step 25 and level 1.0 gives step
    // 50, the last one.
    return ReadVolume("IAudioEndpointVolume::GetVolumeStepInfo",
                      step != nullptr && stepCount != nullptr,
                      [&](const EndpointVolumeState& state) {
                        *stepCount = state.stepCount;
                        *step = static_cast<UINT>(std::lround(state.level * (state.stepCount - 1)));
                      });
  }

  HRESULT STDMETHODCALLTYPE GetVolumeRange(float* minDb, float* maxDb,
                                           float* incrementDb) override {
    // The three outputs are filled together or not at all; a caller that wants only one of them
    // must still pass the others.
    return ReadVolume("IAudioEndpointVolume::GetVolumeRange",
                      minDb != nullptr && maxDb != nullptr && incrementDb != nullptr,
                      [&](const EndpointVolumeState& state) {
                        *minDb = state.minDb;
                        *maxDb = state.maxDb;
                        *incrementDb = state.incrementDb;
                      });
  }

  HRESULT STDMETHODCALLTYPE QueryHardwareSupport(DWORD* hardwareSupportMask) override {
    return ReadVolume(
        "IAudioEndpointVolume::QueryHardwareSupport", hardwareSupportMask != nullptr,
        [&](const EndpointVolumeState& state) { *hardwareSupportMask = state.hardwareSupport; });
  }

#ifdef _WIN32
  // The rest of the system's interface, which backends do not offer: notifications, levels in
  // decibels, per-channel levels and volume steps.
  HRESULT STDMETHODCALLTYPE RegisterControlChangeNotify(IAudioEndpointVolumeCallback*) override {
    return E_NOTIMPL;
  }
  // Registering keeps no callback, so there is nothing here to remove.
  HRESULT STDMETHODCALLTYPE UnregisterControlChangeNotify(IAudioEndpointVolumeCallback*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetMasterVolumeLevel(float, LPCGUID) override {
    return E_NOTIMPL;
  }
  // The output is not written; callers must look at the result before using it.
  HRESULT STDMETHODCALLTYPE GetMasterVolumeLevel(float*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevel(UINT, float, LPCGUID) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetChannelVolumeLevelScalar(UINT, float, LPCGUID) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevel(UINT, float*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetChannelVolumeLevelScalar(UINT, float*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE VolumeStepUp(LPCGUID) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE VolumeStepDown(LPCGUID) override {
    return E_NOTIMPL;
  }
#endif
};

// Level and mute of the session travel in one SessionVolumeState. Getters pick a field through
// Read. Setters go through Change, which reads the record, edits one field and writes the whole
// record back. The object holds no volume itself, so several of them on one endpoint show the same
// values.
class SimpleAudioVolume final : public EndpointControl<ISimpleAudioVolume> {
 public:
  using EndpointControl::EndpointControl;

  HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID) override {
    if (HRESULT hr = Fault("ISimpleAudioVolume::SetMasterVolume"); hr) {
      return hr;
    }
    if (!IsLevel(level)) {
      return E_INVALIDARG;
    }
    return Change([level](SessionVolumeState* state) { state->level = level; });
  }

  HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) override {
    return Read("ISimpleAudioVolume::GetMasterVolume", level,
                [](const SessionVolumeState& state) { return state.level; });
  }

  HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID) override {
    if (HRESULT hr = Fault("ISimpleAudioVolume::SetMute"); hr) {
      return hr;
    }
    // Unlike the endpoint's SetMute, this does not compare with the old value: the result is
    // whatever the endpoint answers to the write.
    return Change([mute](SessionVolumeState* state) { state->mute = mute != FALSE; });
  }

  HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override {
    return Read("ISimpleAudioVolume::GetMute", mute,
                [](const SessionVolumeState& state) { return state.mute ? TRUE : FALSE; });
  }

 private:
  template <class T, class Get>
  HRESULT Read(const char* operation, T* out, Get get) {
    // Follows the same order as ReadVolume, but on the session's state and with a single output.
    // That output is written only on success, with the value `get` picks from the state.
    if (HRESULT hr = Fault(operation); hr) {
      return hr;
    }
    if (out == nullptr) {
      return E_POINTER;
    }
    return Guarded([&]() -> HRESULT {
      SessionVolumeState state;
      if (HRESULT hr = Valid(); FAILED(hr)) {
        return hr;
      }
      if (HRESULT hr = endpoint_->GetSessionVolume(&state); FAILED(hr)) {
        return hr;
      }
      *out = get(state);
      return S_OK;
    });
  }

  template <class Edit>
  HRESULT Change(Edit edit) {
    // The setters ask for injected faults before they come here, because only they know the
    // operation's name. A new setter has to do the same.
    return Guarded([&]() -> HRESULT {
      SessionVolumeState state;
      if (HRESULT hr = Valid(); FAILED(hr)) {
        return hr;
      }
      // The current record is the starting point, so that fields the edit leaves alone survive the
      // write. With level 0.8 and sound on, SetMute(TRUE) writes back level 0.8 and muted;
      // starting from a default record would reset the level.
      if (HRESULT hr = endpoint_->GetSessionVolume(&state); FAILED(hr)) {
        return hr;
      }
      edit(&state);
      return endpoint_->SetSessionVolume(state);
    });
  }
};

// Also offers ISonavelAudioSessionList (platform/core_audio/application_loopback.h). Released,
// never deleted through an interface (com_object.h).
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
// Objects have two interface bases, and the single AddRef and Release below serve both, so
// references taken through either interface share one count.
class SessionManager final : public EndpointControl<IAudioSessionManager>,
                             public ISonavelAudioSessionList {
 public:
  using EndpointControl::EndpointControl;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object != nullptr && iid == IID_ISonavelAudioSessionList) {
      // The caller receives a counted reference, as COM requires. The cast matters because the
      // second base lies at another address within the object; storing plain `this` in the void
      // pointer would hand out the wrong function table.
      AddRefImpl();
      *object = static_cast<ISonavelAudioSessionList*>(this);
      return S_OK;
    }
    // Other identifiers, and a null output, are left to the base class.
    return EndpointControl::QueryInterface(iid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

  HRESULT STDMETHODCALLTYPE GetPlayingSessions(SONAVEL_AUDIO_SESSION** sessions,
                                               UINT* count) override {
    if (HRESULT hr = Fault("ISonavelAudioSessionList::GetPlayingSessions"); hr) {
      return hr;
    }
    if (sessions == nullptr || count == nullptr) {
      return E_POINTER;
    }
    *sessions = nullptr;
    *count = 0;
    // Tested after the outputs are cleared, so an invalid endpoint leaves a null list and a count
    // of 0.
    if (HRESULT hr = Valid(); FAILED(hr)) {
      return hr;
    }
    return Guarded([&]() -> HRESULT {
      std::vector<BackendSession> found;
      if (HRESULT hr = endpoint_->Sessions(&found); FAILED(hr)) {
        return hr;
      }
      // No sessions is a success with a null list and a count of 0, which also avoids a zero-byte
      // allocation.
      if (found.empty()) {
        return S_OK;
      }
      // One block holds all entries with their names inside them. On success it belongs to the
      // caller, who releases it with a single CoTaskMemFree.
      auto* list = static_cast<SONAVEL_AUDIO_SESSION*>(
          CoTaskMemAlloc(found.size() * sizeof(SONAVEL_AUDIO_SESSION)));
      if (list == nullptr) {
        return E_OUTOFMEMORY;
      }
      for (size_t i = 0; i < found.size(); ++i) {
        SONAVEL_AUDIO_SESSION& entry = list[i];
        entry.sessionId = found[i].id;
        entry.processId = found[i].processId;
        // One place is kept for the terminator, so longer names are cut: a name of exactly
        // kSessionNameChars characters loses its last one.
        const size_t chars = std::min(found[i].applicationName.size(), kSessionNameChars - 1);
        std::copy_n(found[i].applicationName.data(), chars, entry.applicationName);
        // CoTaskMemAlloc does not clear its memory. Filling the whole tail terminates the name and
        // keeps leftover heap contents from reaching the caller.
        std::fill(entry.applicationName + chars, entry.applicationName + kSessionNameChars, L'\0');
      }
      *sessions = list;
      *count = static_cast<UINT>(found.size());
      return S_OK;
    });
  }

  // Only the process's default session exists: the session GUID and the cross-process flag do
  // not change what is handed out.
  HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID, DWORD,
                                                 ISimpleAudioVolume** volume) override {
    // Each successful call makes a new control on the same backend and endpoint, so the controls
    // handed out act on the same session volume.
    if (HRESULT hr = Fault("IAudioSessionManager::GetSimpleAudioVolume"); hr) {
      return hr;
    }
    if (volume == nullptr) {
      return E_POINTER;
    }
    *volume = nullptr;
    if (HRESULT hr = Valid(); FAILED(hr)) {
      return hr;
    }
    *volume = NewObject<SimpleAudioVolume>(backend_, endpoint_);
    // A null object is reported as lack of memory, and the caller's pointer is then null too.
    return *volume != nullptr ? S_OK : E_OUTOFMEMORY;
  }

#ifdef _WIN32
  // The system's session controls (display name, state, events) are not offered.
  HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID, DWORD,
                                                   IAudioSessionControl** control) override {
    // The output is cleared although the call is refused, so that a caller releasing it on a
    // non-null test does not follow a stray pointer.
    if (control != nullptr) {
      *control = nullptr;
    }
    return E_NOTIMPL;
  }
#endif
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// The result may be null, which GetSimpleAudioVolume above treats as out of memory; callers have
// to test it.
IAudioEndpointVolume* NewEndpointVolume(std::shared_ptr<AudioBackend> backend,
                                        std::shared_ptr<BackendEndpoint> endpoint) {
  return NewObject<EndpointVolume>(std::move(backend), std::move(endpoint));
}

IAudioSessionManager* NewSessionManager(std::shared_ptr<AudioBackend> backend,
                                        std::shared_ptr<BackendEndpoint> endpoint) {
  return NewObject<SessionManager>(std::move(backend), std::move(endpoint));
}

}  // namespace platform
}  // namespace sonavel
