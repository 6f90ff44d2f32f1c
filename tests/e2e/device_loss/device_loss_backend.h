// The backend a device-loss suite runs on: an output made for the test that plays something,
// and its removal while it is captured. Each test executable links one (sim/, pulse/).
#ifndef SONAVEL_TESTS_E2E_DEVICE_LOSS_DEVICE_LOSS_BACKEND_H_
#define SONAVEL_TESTS_E2E_DEVICE_LOSS_DEVICE_LOSS_BACKEND_H_

#include <memory>
#include <string>

#include "support/eventually.h"

namespace sonavel::test::device_loss {

class LossBackend {
 public:
  virtual ~LossBackend() = default;
  // False with a reason when the backend cannot run here (the test is skipped).
  virtual bool SetUp(std::string* reason) = 0;
  // Checks that nothing the library obtained is left (after the test released everything).
  virtual void ExpectNothingLeft() = 0;
  // The id (the facade's guid) of an output made for the test, delivering packets.
  virtual std::string AddOutput() = 0;
  virtual void RemoveOutput() = 0;
  // How long the removal may take to reach a running capture.
  virtual int NoticeWithinMs() const = 0;
};

std::unique_ptr<LossBackend> MakeLossBackend();

}  // namespace sonavel::test::device_loss

#endif  // SONAVEL_TESTS_E2E_DEVICE_LOSS_DEVICE_LOSS_BACKEND_H_
