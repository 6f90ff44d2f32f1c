/*
 * Finds out whether a PulseAudio server accepts a connection within a time limit. A private main
 * loop is run by hand until its context is ready, has failed or is out of time. Both are released
 * before the answer is returned.
 */
#include "platform/pulse/pulse_library.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/pulse/pulse_backend.h"

namespace sonavel::platform::pulse {

bool PulseServerAnswers(int timeoutMs, std::string* reason) {
  if (LoadPulseLibrary(reason) == nullptr) {
    return false;
  }
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline =
      steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  // A main loop of its own on the caller's thread: nothing outlives the call.
  pa_mainloop* loop = Pulse().pa_mainloop_new();
  if (loop == nullptr) {
    if (reason != nullptr) {
      *reason = "cannot create a PulseAudio main loop";
    }
    return false;
  }
  pa_context* context = Pulse().pa_context_new(Pulse().pa_mainloop_get_api(loop), "Sonavel");
  bool ready = false;
  // No autospawn: asking whether a server is there must not start one.
  if (context != nullptr &&
      Pulse().pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    for (;;) {
      const pa_context_state_t state = Pulse().pa_context_get_state(context);
      // Looked at before the clock, so a context that became ready in the last pass counts even if
      // the deadline has just gone by.
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) {
        ready = state == PA_CONTEXT_READY;
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      // The time left bounds the sleep of this pass, so a silent server cannot hold the caller.
      if (Pulse().pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
          Pulse().pa_mainloop_poll(loop) < 0 || Pulse().pa_mainloop_dispatch(loop) < 0) {
        break;
      }
    }
    Pulse().pa_context_disconnect(context);
  }
  if (context != nullptr) {
    Pulse().pa_context_unref(context);
  }
  Pulse().pa_mainloop_free(loop);
  if (!ready && reason != nullptr) {
    *reason =
        "no PulseAudio server answers within " + std::to_string(std::max(timeoutMs, 0)) + " ms";
  }
  return ready;
}

}  // namespace sonavel::platform::pulse
