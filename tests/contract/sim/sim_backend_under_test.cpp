/*
 * Runs the shared contract tests against the simulated engine, which needs no server, so setup
 * cannot fail. The engine is one shared object that outlives a test, so it is reset at both ends:
 * after the backend is installed and again before it is uninstalled.
 */
#include "contract/contract_backend.h"
#include "platform/core_audio/backend.h"
#include "platform/sim/sim_backend.h"
#include "platform/sim/sim_engine.h"

namespace sonavel::test::contract {
namespace {

namespace sim = platform::sim;

class SimUnderTest final : public BackendUnderTest {
 public:
  const char* Name() const override { return "sim"; }
  bool SetUp(std::string*) override {
    platform::InstallAudioBackend(sim::CreateSimBackend());
    sim::Engine().Reset();
    return true;
  }
  void TearDown() override {
    sim::Engine().Reset();
    platform::InstallAudioBackend(nullptr);
  }
  std::string RenderEndpoint() override { return sim::kSpeakersId; }
  std::string CaptureEndpoint() override { return sim::kMicrophoneId; }
  std::string AddRemovableRenderEndpoint() override {
    sim::EndpointConfig config;
    config.id = "contract-removable";
    config.friendlyName = "Removable (Contract)";
    // The id is fixed, so a test that adds this endpoint twice without removing it registers the
    // same id again.
    sim::Engine().AddEndpoint(config);
    return config.id;
  }
  void RemoveRenderEndpoint(const std::string& id) override { sim::Engine().RemoveEndpoint(id); }
  bool NothingLeft(std::string* what) override {
    // Open and started streams are counted separately, and both must be zero.
    if (sim::Engine().OpenStreams() != 0 || sim::Engine().StartedStreams() != 0) {
      *what = "a stream of the engine is still open";
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<BackendUnderTest> MakeBackendUnderTest() {
  return std::make_unique<SimUnderTest>();
}

}  // namespace sonavel::test::contract
