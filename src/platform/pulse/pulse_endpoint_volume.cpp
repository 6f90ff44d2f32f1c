/*
 * Reads and changes the volume and mute of one sink or source, found by its name and direction,
 * and translates between server volumes and levels. Reads go through FindEndpoint. Changes go
 * through Change, which starts a libpulse operation under the connection's lock and waits until
 * OnDone has put the server's answer in an Outcome. Setting a level reads the device first,
 * because the new channel volumes are derived from the old ones, while muting needs no read.
 */
#include "platform/pulse/pulse_endpoint_volume.h"

#include "platform/pulse/pulse_devices.h"
#include "platform/pulse/pulse_volume_scale.h"

namespace sonavel::platform::pulse {
namespace {

// Lives on the stack of Change while the operation runs. `success` starts false, so an operation
// that ends without its callback counts as failed.
struct Outcome {
  Connection* connection;
  bool success = false;
};

void OnDone(pa_context*, int success, void* userdata) {
  auto* outcome = static_cast<Outcome*>(userdata);
  // Stored before Wake, so the waiting thread finds the answer when it looks.
  outcome->success = success != 0;
  outcome->connection->Wake();
}

HRESULT Read(Connection& connection, EDataFlow flow, const std::string& endpoint,
             EndpointInfo* device) {
  // A name that is gone and a query that failed give the caller the same error.
  switch (FindEndpoint(connection, flow, endpoint, device, CallDeadline())) {
    case QueryResult::kOk:
      return S_OK;
    case QueryResult::kNotFound:
    case QueryResult::kFailed:
      break;
  }
  return AUDCLNT_E_DEVICE_INVALIDATED;
}

// `start` gets the context and the Outcome to pass as userdata, and returns the pa_operation to
// wait for.
template <class StartOperation>
HRESULT Change(Connection& connection, const StartOperation& start) {
  if (!connection.Usable()) {
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  Outcome outcome{&connection};
  // Taken before `start` runs, since libpulse requires the main-loop lock for context calls from
  // other threads.
  Connection::Lock lock(connection);
  // Two separate conditions: the wait must succeed, and the server must have accepted the change.
  if (!connection.Await(lock, start(connection.context(), &outcome), CallDeadline()) ||
      !outcome.success) {
    // The device left, or the server did not answer.
    return AUDCLNT_E_DEVICE_INVALIDATED;
  }
  return S_OK;
}

}  // namespace

HRESULT ReadEndpointVolume(Connection& connection, EDataFlow flow, const std::string& endpoint,
                           EndpointVolumeState* state) {
  EndpointInfo device;
  const HRESULT result = Read(connection, flow, endpoint, &device);
  if (FAILED(result)) {
    return result;
  }
  state->channels = device.volume.channels;
  // The loudest channel stands for the device: with channels at 80% and 40%, the level is that of
  // 80%.
  state->level = LevelFromVolume(Pulse().pa_cvolume_max(&device.volume));
  state->mute = device.mute;
  state->stepCount = kVolumeStepCount;
  // The levels of the steps in decibels: the first step above silence to 100%, in as many
  // increments as there are steps between them.
  const double lowest = Pulse().pa_sw_volume_to_dB(VolumeFromLevel(1.0f / (kVolumeStepCount - 1)));
  // Volumes below 100% are negative in decibels, hence the negation for the increment. Silence
  // cannot be the lower end, as it has no finite decibel value.
  state->minDb = static_cast<float>(lowest);
  state->maxDb = 0.0f;
  state->incrementDb = static_cast<float>(-lowest / (kVolumeStepCount - 1));
  // The server's device volume is the endpoint's volume for every application.
  state->hardwareSupport = ENDPOINT_HARDWARE_SUPPORT_VOLUME | ENDPOINT_HARDWARE_SUPPORT_MUTE;
  return S_OK;
}

HRESULT SetEndpointLevel(Connection& connection, EDataFlow flow, const std::string& endpoint,
                         float level) {
  EndpointInfo device;
  const HRESULT result = Read(connection, flow, endpoint, &device);
  if (FAILED(result)) {
    return result;
  }
  // Scaling keeps the balance between the channels.
  pa_cvolume volume = device.volume;
  const pa_volume_t target = VolumeFromLevel(level);
  // With all channels at zero there is no balance to keep, so each gets the target. Otherwise the
  // loudest channel lands on the target and the rest follow in proportion: 80% and 40% scaled to
  // 40% become 40% and 20%.
  if (Pulse().pa_cvolume_max(&volume) == PA_VOLUME_MUTED) {
    Pulse().pa_cvolume_set(&volume, volume.channels, target);
  } else {
    Pulse().pa_cvolume_scale(&volume, target);
  }
  // Capturing `volume` and `endpoint` by reference works because Change calls the lambda before it
  // returns.
  return Change(connection, [&](pa_context* context, Outcome* outcome) {
    return flow == eRender ? Pulse().pa_context_set_sink_volume_by_name(context, endpoint.c_str(),
                                                                        &volume, &OnDone, outcome)
                           : Pulse().pa_context_set_source_volume_by_name(
                                 context, endpoint.c_str(), &volume, &OnDone, outcome);
  });
}

// Sends only the flag. The channel volumes stay as they are, so unmuting brings the old level
// back.
HRESULT SetEndpointMute(Connection& connection, EDataFlow flow, const std::string& endpoint,
                        bool mute) {
  return Change(connection, [&](pa_context* context, Outcome* outcome) {
    return flow == eRender ? Pulse().pa_context_set_sink_mute_by_name(context, endpoint.c_str(),
                                                                      mute, &OnDone, outcome)
                           : Pulse().pa_context_set_source_mute_by_name(context, endpoint.c_str(),
                                                                        mute, &OnDone, outcome);
  });
}

}  // namespace sonavel::platform::pulse
