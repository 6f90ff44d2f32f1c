/*
 * Stages the loss on the simulated engine by unplugging an endpoint that plays a tone. A leak
 * check spans the test from setup to the final check.
 */
#include "e2e/device_loss/device_loss_backend.h"
#include "platform/sim/sim_engine.h"
#include "support/leak_check.h"

namespace sonavel::test::device_loss {
namespace {

namespace sim = platform::sim;

class SimLossBackend final : public LossBackend {
 public:
  bool SetUp(std::string*) override {
    leaks_.Begin();
    return true;
  }
  void ExpectNothingLeft() override {
    EXPECT_TRUE(Eventually([] { return sim::Engine().OpenStreams() == 0; }));
    leaks_.ExpectNothingLeft();
    // Reset comes last: done earlier, it could clear the very leftovers the checks look for.
    sim::Engine().Reset();
  }
  std::string AddOutput() override {
    sim::EndpointConfig config;
    config.id = "device-loss-output";
    config.friendlyName = "Going Away (Device Loss)";
    sim::Engine().AddEndpoint(config);
    sim::Engine().Play(config.id, sim::Tone(440));
    return config.id;
  }
  // Must be the same id that AddOutput registers.
  void RemoveOutput() override { sim::Engine().Unplug("device-loss-output"); }
  int NoticeWithinMs() const override { return 1000; }

 private:
  SimLeakCheck leaks_;
};

}  // namespace

std::unique_ptr<LossBackend> MakeLossBackend() {
  return std::make_unique<SimLossBackend>();
}

}  // namespace sonavel::test::device_loss
