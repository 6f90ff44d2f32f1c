/*
 * Answers device queries by asking the sound server at each call and wrapping the results as
 * endpoint objects. Each query checks its arguments, clears its output, takes one deadline and
 * obtains a connection from CurrentConnection, which replaces a lost one. The deadline covers the
 * reconnection and all server queries that follow, so several steps cannot add up to several
 * timeouts. Results share ownership of the connection they were read through and do not depend on
 * the enumerator afterwards. A server that cannot be reached is reported differently from a device
 * that does not exist.
 */
#include "platform/pulse/pulse_enumerator.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/pulse/pulse_com_object.h"
#include "platform/pulse/pulse_devices.h"
#include "platform/pulse/pulse_endpoint.h"
#include "platform/pulse/pulse_text.h"

namespace sonavel::platform::pulse {
namespace {

// Both members are const, so the collection needs no lock and its indexes keep their meaning. A
// device that leaves later is still listed here.
class EndpointCollection final : public ComObject<IMMDeviceCollection> {
 public:
  EndpointCollection(std::shared_ptr<Connection> connection, std::vector<EndpointInfo> endpoints)
      : connection_(std::move(connection)), endpoints_(std::move(endpoints)) {}

  HRESULT GetCount(UINT* count) override {
    if (count == nullptr) {
      return E_POINTER;
    }
    *count = static_cast<UINT>(endpoints_.size());
    return S_OK;
  }

  HRESULT Item(UINT index, IMMDevice** device) override {
    if (device == nullptr) {
      return E_POINTER;
    }
    *device = nullptr;
    // Valid indexes run from 0 to the count minus one, so an empty collection refuses every index.
    // The output is already null by then.
    if (index >= endpoints_.size()) {
      return E_INVALIDARG;
    }
    *device = NewEndpoint(connection_, endpoints_[index]);
    return S_OK;
  }

 private:
  const std::shared_ptr<Connection> connection_;
  const std::vector<EndpointInfo> endpoints_;
};

// Only `connection_` changes after construction, and `mutex_` guards it. The queries themselves
// run outside the mutex on a shared pointer of their own.
class Enumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  Enumerator(std::shared_ptr<ConnectionSource> source, std::shared_ptr<Connection> connection)
      : source_(std::move(source)), connection_(std::move(connection)) {}

  HRESULT EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                             IMMDeviceCollection** devices) override {
    if (devices == nullptr) {
      return E_POINTER;
    }
    *devices = nullptr;
    // An empty mask would select nothing and is refused, as is a mask with any bit outside the
    // four device states: 0x1 (active) passes, 0x10 does not.
    if ((dataFlow != eRender && dataFlow != eCapture && dataFlow != eAll) || stateMask == 0 ||
        (stateMask & ~DEVICE_STATEMASK_ALL) != 0) {
      return E_INVALIDARG;
    }
    const Deadline deadline = CallDeadline();
    std::shared_ptr<Connection> connection = CurrentConnection(deadline);
    if (connection == nullptr) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    std::vector<EndpointInfo> listed;
    // With eAll the sinks come before the sources. If either list fails the whole call fails, so a
    // partial list is never returned.
    for (EDataFlow flow : {eRender, eCapture}) {
      if (dataFlow != eAll && dataFlow != flow) {
        continue;
      }
      std::vector<EndpointInfo> endpoints;
      if (ListEndpoints(*connection, flow, &endpoints, deadline) != QueryResult::kOk) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
      }
      for (EndpointInfo& endpoint : endpoints) {
        // An endpoint is kept when its state shares a bit with the mask: an unplugged one (0x8)
        // passes the mask 0x9 but not 0x1.
        if ((endpoint.state & stateMask) != 0) {
          listed.push_back(std::move(endpoint));
        }
      }
    }
    *devices = new EndpointCollection(std::move(connection), std::move(listed));
    return S_OK;
  }

  HRESULT GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** endpoint) override {
    if (endpoint == nullptr) {
      return E_POINTER;
    }
    *endpoint = nullptr;
    if ((dataFlow != eRender && dataFlow != eCapture) ||
        (role != eConsole && role != eMultimedia && role != eCommunications)) {
      return E_INVALIDARG;
    }
    const Deadline deadline = CallDeadline();
    std::shared_ptr<Connection> connection = CurrentConnection(deadline);
    if (connection == nullptr) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    // The server has one default per direction, for every role.
    std::string sink;
    std::string source;
    // The names and the device are read in separate queries, so the default can disappear in
    // between. That shows up as kNotFound below and leads to the fallback.
    if (DefaultDeviceNames(*connection, &sink, &source, deadline) != QueryResult::kOk) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    EndpointInfo chosen;
    const QueryResult found =
        FindEndpoint(*connection, dataFlow, dataFlow == eRender ? sink : source, &chosen, deadline);
    // A failed query must not reach the fallback, which is meant for a server that answers but has
    // no usable default.
    if (found == QueryResult::kFailed) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    if (found == QueryResult::kNotFound || chosen.state != DEVICE_STATE_ACTIVE) {
      // Without a real source the server's default source is a monitor, which is no capture
      // endpoint: the first active endpoint stands in, as for a default that is not active.
      std::vector<EndpointInfo> endpoints;
      if (ListEndpoints(*connection, dataFlow, &endpoints, deadline) != QueryResult::kOk) {
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
      }
      bool any = false;
      // Takes the first active endpoint in the order of the list and overwrites an inactive
      // default that `chosen` may still hold.
      for (EndpointInfo& candidate : endpoints) {
        if (candidate.state == DEVICE_STATE_ACTIVE) {
          chosen = std::move(candidate);
          any = true;
          break;
        }
      }
      // The server answered, but nothing in this direction is active, so this is a missing device
      // and not a missing service.
      if (!any) {
        return E_NOTFOUND;
      }
    }
    *endpoint = NewEndpoint(std::move(connection), std::move(chosen));
    return S_OK;
  }

  HRESULT GetDevice(const wchar_t* id, IMMDevice** device) override {
    if (id == nullptr || device == nullptr) {
      return E_POINTER;
    }
    *device = nullptr;
    // The endpoint id is the server's device name in wide characters. One that converts to nothing
    // cannot match, so no query is spent on it.
    const std::string name = Utf8FromWide(id);
    if (name.empty()) {
      return E_NOTFOUND;
    }
    const Deadline deadline = CallDeadline();
    std::shared_ptr<Connection> connection = CurrentConnection(deadline);
    if (connection == nullptr) {
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    // The id does not tell the direction, so sinks are tried first and then sources. kNotFound
    // leaves only the switch and the loop goes on, while kFailed ends the search, because the
    // device might exist all the same.
    for (EDataFlow flow : {eRender, eCapture}) {
      EndpointInfo endpoint;
      switch (FindEndpoint(*connection, flow, name, &endpoint, deadline)) {
        case QueryResult::kOk:
          *device = NewEndpoint(std::move(connection), std::move(endpoint));
          return S_OK;
        case QueryResult::kNotFound:
          break;
        case QueryResult::kFailed:
          return AUDCLNT_E_SERVICE_NOT_RUNNING;
      }
    }
    return E_NOTFOUND;
  }

 private:
  // The mutex stays held during Get, so threads that find the connection lost at the same time
  // wait for one reconnection and then share it. The returned copy keeps a caller's connection
  // alive if another thread replaces the member. A null result is stored too, and the next call
  // tries again.
  std::shared_ptr<Connection> CurrentConnection(Deadline deadline) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (connection_ == nullptr || !connection_->Usable()) {
      connection_ = source_->Get(deadline, nullptr);
    }
    return connection_;
  }

  const std::shared_ptr<ConnectionSource> source_;
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

IMMDeviceEnumerator* NewEnumerator(std::shared_ptr<ConnectionSource> source,
                                   std::shared_ptr<Connection> connection) {
  return new Enumerator(std::move(source), std::move(connection));
}

}  // namespace sonavel::platform::pulse
