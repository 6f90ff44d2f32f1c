/*
 * Runs the shared contract tests against a real PulseAudio server, and only against the private
 * one. Setup installs a newly created backend process-wide, and teardown uninstalls it before
 * dropping the temporary sink. The removable output is such a sink, created on demand and unloaded
 * to imitate a device going away.
 */
#include "contract/contract_backend.h"
#include "platform/core_audio/backend.h"
#include "platform/pulse/pulse_backend.h"
#include "platform/pulse/pulse_connection.h"
#include "unit/platform/pulse/pulse_test_support.h"

namespace sonavel::test::contract {
namespace {

class PulseUnderTest final : public BackendUnderTest {
 public:
  const char* Name() const override { return "pulse"; }
  bool SetUp(std::string* reason) override {
    if (!pulse::OnPrivateServer()) {
      *reason = "needs the private sound server (scripts/pulse-tests.sh)";
      return false;
    }
    std::shared_ptr<platform::AudioBackend> backend = platform::pulse::CreatePulseBackend(reason);
    // CreatePulseBackend was handed the same reason pointer, so no text is written here.
    if (!backend) {
      return false;
    }
    platform::InstallAudioBackend(std::move(backend));
    return true;
  }
  void TearDown() override {
    platform::InstallAudioBackend(nullptr);
    sink_.reset();
  }
  // The private server's sinks and source (scripts/private-sound-server.sh).
  std::string RenderEndpoint() override { return "sonavel_sink_a"; }
  std::string CaptureEndpoint() override { return "sonavel_source"; }
  std::string AddRemovableRenderEndpoint() override {
    sink_ = std::make_unique<pulse::TemporarySink>("sonavel_sink_contract");
    // An empty id tells the caller that the sink could not be loaded.
    return sink_->loaded() ? sink_->name() : std::string();
  }
  // The id is ignored because one removable sink is held at a time; without one this does nothing.
  void RemoveRenderEndpoint(const std::string&) override {
    if (sink_) {
      sink_->Unload();
    }
  }
  bool NothingLeft(std::string* what) override {
    if (platform::pulse::testing::LiveConnections() != 0) {
      *what = "a connection (main-loop thread) is left";
      return false;
    }
    return true;
  }

 private:
  std::unique_ptr<pulse::TemporarySink> sink_;
};

}  // namespace

std::unique_ptr<BackendUnderTest> MakeBackendUnderTest() {
  return std::make_unique<PulseUnderTest>();
}

}  // namespace sonavel::test::contract
