/*
 * Holds a fixed list of endpoints and wraps one in a new device object on each Item call. The list
 * is const after construction, so it is read without the engine lock, and endpoints added or
 * removed later do not change the count or the indexes.
 */
#include "platform/sim/com_object.h"
#include "platform/sim/objects.h"

namespace sonavel::platform::sim {
namespace {

// A snapshot of the endpoints that matched, in the engine's (insertion) order.
class SimDeviceCollection final : public ComObject<IMMDeviceCollection> {
 public:
  explicit SimDeviceCollection(std::vector<std::shared_ptr<Endpoint>> endpoints)
      : endpoints_(std::move(endpoints)) {}

  HRESULT GetCount(UINT* count) override {
    if (HRESULT hr = InjectedFault("IMMDeviceCollection::GetCount", nullptr); hr) {
      return hr;
    }
    if (count == nullptr) {
      return E_POINTER;
    }
    *count = static_cast<UINT>(endpoints_.size());
    return S_OK;
  }

  HRESULT Item(UINT index, IMMDevice** device) override {
    // Looked up before the fault check so that a fault can be matched to this endpoint. An index
    // past the end gives null here and E_INVALIDARG below, once the output pointer has been
    // checked.
    const Endpoint* endpoint = index < endpoints_.size() ? endpoints_[index].get() : nullptr;
    if (HRESULT hr = InjectedFault("IMMDeviceCollection::Item", endpoint); hr) {
      return hr;
    }
    if (device == nullptr) {
      return E_POINTER;
    }
    *device = nullptr;
    if (endpoint == nullptr) {
      return E_INVALIDARG;
    }
    *device = NewDevice(endpoints_[index]);
    return *device != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // The entries share ownership, so an endpoint removed from the engine can still be opened from
  // here and then reports its current state.
  const std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

}  // namespace

IMMDeviceCollection* NewDeviceCollection(std::vector<std::shared_ptr<Endpoint>> endpoints) {
  return new (std::nothrow) SimDeviceCollection(std::move(endpoints));
}

}  // namespace sonavel::platform::sim
