// What the contract suite needs from the backend under test: installing it, the endpoints the
// cases use, and a render endpoint it can take away. Each test executable links one of these
// (contract/sim, contract/pulse).
#ifndef SONAVEL_TESTS_CONTRACT_CONTRACT_BACKEND_H_
#define SONAVEL_TESTS_CONTRACT_CONTRACT_BACKEND_H_

#include <memory>
#include <string>

namespace sonavel::test::contract {

class BackendUnderTest {
 public:
  virtual ~BackendUnderTest() = default;
  virtual const char* Name() const = 0;
  // Installs the backend in the process; false with a reason when it cannot run here (the
  // case is then skipped).
  virtual bool SetUp(std::string* reason) = 0;
  virtual void TearDown() = 0;

  virtual std::string RenderEndpoint() = 0;   // active, loopback-capable
  virtual std::string CaptureEndpoint() = 0;  // active, delivers packets all the time
  // A render endpoint made for one test, and its removal while clients use it.
  virtual std::string AddRemovableRenderEndpoint() = 0;
  virtual void RemoveRenderEndpoint(const std::string& id) = 0;
  // The live-object counts of this backend are zero once everything is released.
  virtual bool NothingLeft(std::string* what) = 0;
};

// Defined by the backend's file.
std::unique_ptr<BackendUnderTest> MakeBackendUnderTest();

}  // namespace sonavel::test::contract

#endif  // SONAVEL_TESTS_CONTRACT_CONTRACT_BACKEND_H_
