/*
 * Stages the loss of an output on the private PulseAudio server by unloading a temporary sink
 * while its monitor is captured. Setup selects the backend by name and notes how many audio
 * objects are alive; the final check drops the sink and the backend first, then compares against
 * that number.
 */
#include "e2e/device_loss/device_loss_backend.h"
#include "platform/core_audio/backend.h"
#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_connection.h"
#include "unit/platform/pulse/pulse_test_support.h"

namespace sonavel::test::device_loss {
namespace {

class PulseLossBackend final : public LossBackend {
 public:
  bool SetUp(std::string* reason) override {
    if (!pulse::OnPrivateServer()) {
      *reason = "needs the private sound server (scripts/pulse-tests.sh)";
      return false;
    }
    if (!platform::SelectAudioBackend("pulse", reason)) {
      return false;
    }
    objects_ = platform::testing::LiveCoreAudioObjects();
    return true;
  }
  void ExpectNothingLeft() override {
    sink_.reset();
    platform::InstallAudioBackend(nullptr);
    // Objects are compared with the count from SetUp, allocations with zero.
    EXPECT_EQ(platform::testing::LiveCoreAudioObjects(), objects_);
    EXPECT_EQ(platform::testing::LiveCoTaskAllocations(), 0);
    // Polled rather than read once, so a connection that is still closing gets time to finish.
    EXPECT_TRUE(Eventually([] { return platform::pulse::testing::LiveConnections() == 0; }))
        << "a main-loop thread is left";
  }
  // A null sink's monitor delivers packets all the time, silence included.
  std::string AddOutput() override {
    sink_ = std::make_unique<pulse::TemporarySink>("sonavel_sink_device_loss");
    return sink_->loaded() ? sink_->name() : std::string();
  }
  // Needs an earlier AddOutput, which creates the sink.
  void RemoveOutput() override { sink_->Unload(); }
  int NoticeWithinMs() const override { return 1500; }

 private:
  std::unique_ptr<pulse::TemporarySink> sink_;
  int objects_ = 0;
};

}  // namespace

std::unique_ptr<LossBackend> MakeLossBackend() {
  return std::make_unique<PulseLossBackend>();
}

}  // namespace sonavel::test::device_loss
