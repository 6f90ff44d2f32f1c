#include "platform/pulse/pulse_backend.h"

#include <chrono>
#include <utility>

#include "platform/pulse/pulse_connection_source.h"
#include "platform/pulse/pulse_enumerator.h"

namespace sonavel::platform::pulse {
namespace {

// Creating the backend is a deliberate choice; it may wait a little longer than a call.
constexpr std::chrono::milliseconds kCreateTimeout{1000};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(std::shared_ptr<ConnectionSource> source) : source_(std::move(source)) {}

  const char* Name() const override { return "pulse"; }

  HRESULT CreateDeviceEnumerator(IMMDeviceEnumerator** enumerator) override {
    if (enumerator == nullptr) {
      return E_POINTER;
    }
    *enumerator = nullptr;
    std::shared_ptr<Connection> connection = source_->Get(CallDeadline(), nullptr);
    if (connection == nullptr) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    *enumerator = NewEnumerator(source_, std::move(connection));
    return S_OK;
  }

 private:
  const std::shared_ptr<ConnectionSource> source_;
};

}  // namespace

std::shared_ptr<AudioBackend> CreatePulseBackend(std::string* error) {
  auto source = std::make_shared<ConnectionSource>();
  // A server must answer now; the connection itself ends with this call and comes back with the
  // first enumerator.
  if (source->Get(Clock::now() + kCreateTimeout, error) == nullptr) {
    return nullptr;
  }
  return std::make_shared<PulseBackend>(std::move(source));
}

}  // namespace sonavel::platform::pulse
