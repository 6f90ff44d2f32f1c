/*
 * Lists the playback streams that sit on one sink and are not corked. ListSinkInputs starts the
 * query and waits under the connection's lock, while OnSinkInputInfo collects the matching records
 * and wakes it at the end. ReadSinkInput also serves PulseStream when it looks up a single new
 * stream.
 */
#include "platform/pulse/pulse_sink_inputs.h"

#include <cstdlib>

namespace sonavel::platform::pulse {
namespace {

struct SinkInputQuery {
  Connection* connection;
  uint32_t sink;
  std::vector<SinkInputInfo>* inputs;
  bool failed = false;
};

void OnSinkInputInfo(pa_context*, const pa_sink_input_info* record, int eol, void* userdata) {
  auto* query = static_cast<SinkInputQuery*>(userdata);
  // A non-zero eol carries no record: positive ends the list, negative reports an error.
  if (eol != 0) {
    query->failed = eol < 0;
    query->connection->Wake();
    return;
  }
  SinkInputInfo info;
  ReadSinkInput(*record, &info);
  if (info.sink == query->sink && !info.corked) {
    query->inputs->push_back(std::move(info));
  }
}

}  // namespace

void ReadSinkInput(const pa_sink_input_info& record, SinkInputInfo* info) {
  info->index = record.index;
  info->sink = record.sink;
  info->corked = record.corked != 0;
  const char* name = Pulse().pa_proplist_gets(record.proplist, PA_PROP_APPLICATION_NAME);
  info->application = name != nullptr ? name : "";
  info->processId = 0;
  const char* pid = Pulse().pa_proplist_gets(record.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  if (pid != nullptr) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(pid, &end, 10);
    // The whole string must be a number: "1234" gives 1234, while "12ab" stops at the a and leaves
    // 0. The upper bound matters where unsigned long has 64 bits.
    if (end != pid && *end == '\0' && value <= 0xFFFFFFFFul) {
      info->processId = static_cast<uint32_t>(value);
    }
  }
}

QueryResult ListSinkInputs(Connection& connection, uint32_t sink,
                           std::vector<SinkInputInfo>* inputs, Deadline deadline) {
  inputs->clear();
  if (!connection.Usable()) {
    return QueryResult::kFailed;
  }
  SinkInputQuery query{&connection, sink, inputs};
  Connection::Lock lock(connection);
  pa_operation* operation =
      Pulse().pa_context_get_sink_input_info_list(connection.context(), &OnSinkInputInfo, &query);
  if (!connection.Await(lock, operation, deadline) || query.failed) {
    // Records may have come before the failure; a partial list is not handed out.
    inputs->clear();
    return QueryResult::kFailed;
  }
  return QueryResult::kOk;
}

}  // namespace sonavel::platform::pulse
