// The server's playback streams (sink inputs) as the sessions of its sinks: the application's
// name and process id come from the stream's properties (application.name,
// application.process.id).
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_SINK_INPUTS_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_SINK_INPUTS_H_

#include "platform/pulse/pulse_library.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"

namespace sonavel::platform::pulse {

struct SinkInputInfo {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  bool corked = false;
  std::string application;  // empty when the stream has no application name
  uint32_t processId = 0;   // 0 when it has none, or not a number
};

// The playback streams of one sink (by index) that play now (not corked).
QueryResult ListSinkInputs(Connection& connection, uint32_t sink,
                           std::vector<SinkInputInfo>* inputs, Deadline deadline);

// Fills *info from the server's record.
void ReadSinkInput(const pa_sink_input_info& record, SinkInputInfo* info);

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_SINK_INPUTS_H_
