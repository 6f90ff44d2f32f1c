#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>

#include "platform/pulse/pulse_backend.h"

namespace sonavel::platform::pulse {

bool PulseServerAnswers(int timeoutMs) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline =
      steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  // A main loop of its own on the caller's thread: nothing outlives the call.
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) {
    return false;
  }
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "Sonavel");
  bool ready = false;
  if (context != nullptr &&
      pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) {
        ready = state == PA_CONTEXT_READY;
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
          pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
        break;
      }
    }
    pa_context_disconnect(context);
  }
  if (context != nullptr) {
    pa_context_unref(context);
  }
  pa_mainloop_free(loop);
  return ready;
}

}  // namespace sonavel::platform::pulse
