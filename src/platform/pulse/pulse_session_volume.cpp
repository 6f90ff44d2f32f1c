#include "platform/pulse/pulse_session_volume.h"

#include <utility>

#include "platform/pulse/pulse_com_object.h"
#include "platform/pulse/pulse_volume_scale.h"

namespace sonavel::platform::pulse {

SessionVolume SessionVolumes::Get(EDataFlow flow, const std::string& endpoint) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = volumes_.find({flow, endpoint});
  return found != volumes_.end() ? found->second : SessionVolume{};
}

void SessionVolumes::Set(EDataFlow flow, const std::string& endpoint, const SessionVolume& volume) {
  std::lock_guard<std::mutex> guard(mutex_);
  volumes_[{flow, endpoint}] = volume;
}

namespace {

class SimpleAudioVolume final : public ComObject<ISimpleAudioVolume> {
 public:
  SimpleAudioVolume(std::shared_ptr<Connection> connection, EDataFlow flow, std::string endpoint)
      : connection_(std::move(connection)), flow_(flow), endpoint_(std::move(endpoint)) {}

  HRESULT SetMasterVolume(float level, const GUID*) override {
    if (!IsValidLevel(level)) {
      return E_INVALIDARG;
    }
    SessionVolume volume = Current();
    volume.level = level;
    return Apply(volume);
  }

  HRESULT GetMasterVolume(float* level) override {
    if (level == nullptr) {
      return E_POINTER;
    }
    *level = Current().level;
    return S_OK;
  }

  HRESULT SetMute(bool mute, const GUID*) override {
    SessionVolume volume = Current();
    volume.mute = mute;
    return Apply(volume);
  }

  HRESULT GetMute(bool* mute) override {
    if (mute == nullptr) {
      return E_POINTER;
    }
    *mute = Current().mute;
    return S_OK;
  }

 private:
  SessionVolume Current() const { return connection_->sessions()->Get(flow_, endpoint_); }

  // Kept for the process, and given to this process's streams on the endpoint now.
  HRESULT Apply(const SessionVolume& volume) {
    connection_->sessions()->Set(flow_, endpoint_, volume);
    Connection::Lock lock(*connection_);
    connection_->ForEachListener(
        [&](ConnectionListener* listener) { listener->OnSessionVolume(flow_, endpoint_, volume); });
    return S_OK;
  }

  const std::shared_ptr<Connection> connection_;
  const EDataFlow flow_;
  const std::string endpoint_;
};

class SessionManager final : public ComObject<IAudioSessionManager> {
 public:
  SessionManager(std::shared_ptr<Connection> connection, EDataFlow flow, std::string endpoint)
      : connection_(std::move(connection)), flow_(flow), endpoint_(std::move(endpoint)) {}

  // Only the process's default session exists here: the session GUID and the cross-process
  // flag do not change what is handed out.
  HRESULT GetSimpleAudioVolume(const GUID*, bool, ISimpleAudioVolume** volume) override {
    if (volume == nullptr) {
      return E_POINTER;
    }
    *volume = new SimpleAudioVolume(connection_, flow_, endpoint_);
    return S_OK;
  }

 private:
  const std::shared_ptr<Connection> connection_;
  const EDataFlow flow_;
  const std::string endpoint_;
};

}  // namespace

IAudioSessionManager* NewSessionManager(std::shared_ptr<Connection> connection, EDataFlow flow,
                                        std::string endpoint) {
  return new SessionManager(std::move(connection), flow, std::move(endpoint));
}

}  // namespace sonavel::platform::pulse
