/*
 * Audio backend for running without devices: listing endpoints succeeds with an empty list, while
 * lookups of a single endpoint fail with E_NOTFOUND.
 */
#include "platform/backends/registry.h"

namespace sonavel {
namespace platform {
namespace {

class NoDevicesBackend final : public AudioBackend {
 public:
  const char* Name() const override { return "none"; }
  HRESULT Endpoints(EDataFlow, DWORD, EndpointList* endpoints) override {
    endpoints->clear();
    return S_OK;
  }
  // The output pointer is left untouched, so callers must check the result first.
  HRESULT DefaultEndpoint(EDataFlow, ERole, std::shared_ptr<BackendEndpoint>*) override {
    return E_NOTFOUND;
  }
  HRESULT FindEndpoint(const std::wstring&, std::shared_ptr<BackendEndpoint>*) override {
    return E_NOTFOUND;
  }
};

}  // namespace

std::shared_ptr<AudioBackend> CreateNoDevicesBackend() {
  return std::make_shared<NoDevicesBackend>();
}

}  // namespace platform
}  // namespace sonavel
