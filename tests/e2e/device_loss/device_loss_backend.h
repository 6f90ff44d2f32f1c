// The backend a device-loss suite runs on: an output made for the test that plays something,
// and its removal while it is captured. Each test executable links one (sim/, pulse/).
#ifndef SONAVEL_TESTS_E2E_DEVICE_LOSS_DEVICE_LOSS_BACKEND_H_
#define SONAVEL_TESTS_E2E_DEVICE_LOSS_DEVICE_LOSS_BACKEND_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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

// Polls `done` until it holds or the time is up; true when it held.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace sonavel::test::device_loss

#endif  // SONAVEL_TESTS_E2E_DEVICE_LOSS_DEVICE_LOSS_BACKEND_H_
