/*
 * Answers property reads for one endpoint from the wide strings it holds, giving the caller a copy
 * of the text. An injected fault is returned before the arguments are looked at. The store shares
 * ownership of the endpoint, so the strings last as long as the store does.
 */
#include "platform/sim/com_object.h"
#include "platform/sim/objects.h"
#include "platform/sim/wide_text.h"

namespace sonavel::platform::sim {
namespace {

// Read-only: the friendly name ("Speakers (Sonavel Virtual Audio)") and the description
// ("Speakers"). A missing value is VT_EMPTY, as the platform answers.
class SimPropertyStore final : public ComObject<IPropertyStore> {
 public:
  explicit SimPropertyStore(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

  HRESULT GetValue(PropertyKey key, PROPVARIANT* value) override {
    if (HRESULT hr = InjectedFault("IPropertyStore::GetValue", endpoint_.get()); hr) {
      return hr;
    }
    if (value == nullptr) {
      return E_POINTER;
    }
    // Emptied first, so that the returns below leave a valid variant behind.
    PropVariantInit(value);
    const std::wstring* text = nullptr;
    if (key == PropertyKey::kDeviceFriendlyName) {
      text = &endpoint_->wideName;
    } else if (key == PropertyKey::kDeviceDescription) {
      text = &endpoint_->wideDescription;
    }
    if (text == nullptr || text->empty()) {
      return S_OK;
    }
    value->pwszVal = CoTaskCopy(*text);
    if (value->pwszVal == nullptr) {
      return E_OUTOFMEMORY;
    }
    // Set only once the copy exists: after a failed allocation the caller still holds VT_EMPTY,
    // not a string type with a null pointer.
    value->vt = VT_LPWSTR;
    return S_OK;
  }

 private:
  const std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace

IPropertyStore* NewPropertyStore(std::shared_ptr<Endpoint> endpoint) {
  return new (std::nothrow) SimPropertyStore(std::move(endpoint));
}

}  // namespace sonavel::platform::sim
