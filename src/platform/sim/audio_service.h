// Base of an audio client's services: holds a reference to the client for its lifetime.
#ifndef SONAVEL_PLATFORM_SIM_AUDIO_SERVICE_H_
#define SONAVEL_PLATFORM_SIM_AUDIO_SERVICE_H_

#include "platform/sim/audio_client.h"
#include "platform/sim/com_object.h"

namespace sonavel::platform::sim {

template <class Interface>
class AudioService : public ComObject<Interface> {
 public:
  explicit AudioService(SimAudioClient* client) : client_(client) { client_->AddRef(); }
  ~AudioService() override { client_->Release(); }

 protected:
  SimAudioClient* client() const { return client_; }

 private:
  SimAudioClient* const client_;
};

}  // namespace sonavel::platform::sim

#endif  // SONAVEL_PLATFORM_SIM_AUDIO_SERVICE_H_
