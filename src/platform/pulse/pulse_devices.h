// What the server says about its sinks and sources, as endpoints: render endpoints are the
// sinks, capture endpoints the sources that are not monitors, both in the server's order.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_DEVICES_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_DEVICES_H_

#include "platform/pulse/pulse_library.h"

#include <string>
#include <vector>

#include "platform/core_audio/core_audio.h"
#include "platform/pulse/pulse_connection.h"

namespace sonavel::platform::pulse {

struct EndpointInfo {
  EDataFlow flow = eRender;
  uint32_t index = PA_INVALID_INDEX;
  std::string name;  // the endpoint id
  std::string description;
  // Render endpoints: the monitor source a loopback client records.
  std::string monitorSourceName;
  uint32_t monitorSourceIndex = PA_INVALID_INDEX;
  pa_sample_spec sampleSpec{};
  pa_channel_map channelMap{};
  pa_cvolume volume{};
  bool mute = false;
  DWORD state = DEVICE_STATE_ACTIVE;
};

enum class QueryResult {
  kOk,
  kNotFound,
  kFailed,  // the server is gone or did not answer in time
};

// The endpoints of one flow (eRender or eCapture).
QueryResult ListEndpoints(Connection& connection, EDataFlow flow,
                          std::vector<EndpointInfo>* endpoints, Deadline deadline);

// The endpoint of `flow` called `name`; monitors are no capture endpoints.
QueryResult FindEndpoint(Connection& connection, EDataFlow flow, const std::string& name,
                         EndpointInfo* endpoint, Deadline deadline);

// The server's default sink and source names.
QueryResult DefaultDeviceNames(Connection& connection, std::string* sink, std::string* source,
                               Deadline deadline);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_DEVICES_H_
