/*
 * Asks the server about sinks, sources and defaults and copies the answers into endpoint records.
 * Each query puts a small result struct on the stack, starts an operation under the connection's
 * lock and waits for it; callbacks on the main-loop thread fill the struct through its pointer.
 * Await cancels an unfinished operation before the lock is released, so no callback touches the
 * struct after the function has returned.
 */
#include "platform/pulse/pulse_devices.h"

namespace sonavel::platform::pulse {
namespace {

// A device whose active port reports nothing plugged in (headphones pulled out, say).
template <class PortInfo>
DWORD StateOf(const PortInfo* activePort) {
  // Only a definite "no" counts as unplugged: a device without ports, or one whose port cannot
  // tell, is active.
  if (activePort != nullptr && activePort->available == PA_PORT_AVAILABLE_NO) {
    return DEVICE_STATE_UNPLUGGED;
  }
  return DEVICE_STATE_ACTIVE;
}

// Filled by the callbacks below. The two flags keep "no such device" apart from other server
// errors, which the operation's own state does not show.
struct Query {
  Connection* connection;
  std::vector<EndpointInfo>* endpoints;
  bool failed = false;
  bool notFound = false;
};

// Called once per sink with eol 0, then once more with a nonzero eol and no usable info: positive
// at the end of the list, negative on an error.
void OnSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<Query*>(userdata);
  if (eol != 0) {
    if (eol < 0) {
      (Pulse().pa_context_errno(context) == PA_ERR_NOENTITY ? query->notFound : query->failed) =
          true;
    }
    query->connection->Wake();
    return;
  }
  EndpointInfo endpoint;
  endpoint.flow = eRender;
  endpoint.index = info->index;
  endpoint.name = info->name != nullptr ? info->name : "";
  // A device without a description shows its name instead.
  endpoint.description = info->description != nullptr ? info->description : endpoint.name;
  endpoint.monitorSourceName =
      info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  endpoint.monitorSourceIndex = info->monitor_source;
  endpoint.sampleSpec = info->sample_spec;
  endpoint.channelMap = info->channel_map;
  endpoint.volume = info->volume;
  endpoint.mute = info->mute != 0;
  endpoint.state = StateOf(info->active_port);
  query->endpoints->push_back(std::move(endpoint));
}

void OnSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<Query*>(userdata);
  if (eol != 0) {
    if (eol < 0) {
      (Pulse().pa_context_errno(context) == PA_ERR_NOENTITY ? query->notFound : query->failed) =
          true;
    }
    query->connection->Wake();
    return;
  }
  // Zero is a valid sink index, so an ordinary source is recognised by the invalid index.
  if (info->monitor_of_sink != PA_INVALID_INDEX) {
    return;  // loopback clients reach monitors through their sinks
  }
  EndpointInfo endpoint;
  endpoint.flow = eCapture;
  endpoint.index = info->index;
  endpoint.name = info->name != nullptr ? info->name : "";
  endpoint.description = info->description != nullptr ? info->description : endpoint.name;
  endpoint.sampleSpec = info->sample_spec;
  endpoint.channelMap = info->channel_map;
  endpoint.volume = info->volume;
  endpoint.mute = info->mute != 0;
  endpoint.state = StateOf(info->active_port);
  query->endpoints->push_back(std::move(endpoint));
}

// An operation can complete although the server answered with an error, so the flags are checked
// even after a successful wait.
QueryResult Finish(Connection& connection, const Connection::Lock& lock, pa_operation* operation,
                   const Query& query, Deadline deadline) {
  if (!connection.Await(lock, operation, deadline)) {
    return query.notFound ? QueryResult::kNotFound : QueryResult::kFailed;
  }
  if (query.failed) {
    return QueryResult::kFailed;
  }
  return query.notFound ? QueryResult::kNotFound : QueryResult::kOk;
}

}  // namespace

QueryResult ListEndpoints(Connection& connection, EDataFlow flow,
                          std::vector<EndpointInfo>* endpoints, Deadline deadline) {
  // Cleared up front, so an early return also leaves the list empty.
  endpoints->clear();
  if (!connection.Usable()) {
    return QueryResult::kFailed;
  }
  Query query{&connection, endpoints};
  Connection::Lock lock(connection);
  pa_operation* operation =
      flow == eRender
          ? Pulse().pa_context_get_sink_info_list(connection.context(), &OnSinkInfo, &query)
          : Pulse().pa_context_get_source_info_list(connection.context(), &OnSourceInfo, &query);
  const QueryResult result = Finish(connection, lock, operation, query, deadline);
  // Entries received before an error or timeout are dropped, so the caller gets a whole list or
  // none. Not found makes no sense for a list and is reported as failed; a server without devices
  // gives kOk and an empty list.
  if (result != QueryResult::kOk) {
    endpoints->clear();
    return QueryResult::kFailed;
  }
  return result;
}

// Writes *endpoint only on kOk. The early check avoids starting work on a lost connection; a loss
// after it ends the wait and comes back as kFailed.
QueryResult FindEndpoint(Connection& connection, EDataFlow flow, const std::string& name,
                         EndpointInfo* endpoint, Deadline deadline) {
  if (!connection.Usable()) {
    return QueryResult::kFailed;
  }
  std::vector<EndpointInfo> found;
  Query query{&connection, &found};
  Connection::Lock lock(connection);
  pa_operation* operation = flow == eRender
                                ? Pulse().pa_context_get_sink_info_by_name(
                                      connection.context(), name.c_str(), &OnSinkInfo, &query)
                                : Pulse().pa_context_get_source_info_by_name(
                                      connection.context(), name.c_str(), &OnSourceInfo, &query);
  const QueryResult result = Finish(connection, lock, operation, query, deadline);
  if (result != QueryResult::kOk) {
    return result;
  }
  // A monitor source is no capture endpoint; and some servers answer a sink's monitor name
  // with the sink itself.
  if (found.empty() || found.front().name != name) {
    return QueryResult::kNotFound;
  }
  *endpoint = std::move(found.front());
  return QueryResult::kOk;
}

namespace {

// Holds copies of the names, because the server info is valid only during the callback.
struct ServerQuery {
  Connection* connection;
  std::string sink;
  std::string source;
};

void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  if (info != nullptr) {
    query->sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    query->source = info->default_source_name != nullptr ? info->default_source_name : "";
  }
  query->connection->Wake();
}

}  // namespace

// Both outputs are left untouched on failure. On success a name is empty if the server reports no
// default of that kind.
QueryResult DefaultDeviceNames(Connection& connection, std::string* sink, std::string* source,
                               Deadline deadline) {
  if (!connection.Usable()) {
    return QueryResult::kFailed;
  }
  ServerQuery query{&connection, {}, {}};
  Connection::Lock lock(connection);
  if (!connection.Await(
          lock, Pulse().pa_context_get_server_info(connection.context(), &OnServerInfo, &query),
          deadline)) {
    return QueryResult::kFailed;
  }
  *sink = query.sink;
  *source = query.source;
  return QueryResult::kOk;
}

}  // namespace sonavel::platform::pulse
