// libpulse, loaded at run time: the library links no sound-server client, so it loads (and runs
// on the simulated engine) on a machine without libpulse. Every libpulse function the backend
// calls is in the table below, resolved once per process; the backend calls them as
// Pulse().pa_stream_peek(...). Only libpulse's headers are used at build time, so each entry has
// the exact type the headers declare.
#ifndef SONAVEL_PLATFORM_PULSE_PULSE_LIBRARY_H_
#define SONAVEL_PLATFORM_PULSE_PULSE_LIBRARY_H_

#include <pulse/pulseaudio.h>

#include <string>

// X(name) for every function of the table.
#define SONAVEL_PULSE_FUNCTIONS(X)        \
  X(pa_channel_map_init_auto)             \
  X(pa_channel_map_init_mono)             \
  X(pa_channel_map_init_stereo)           \
  X(pa_channel_map_valid)                 \
  X(pa_context_connect)                   \
  X(pa_context_disconnect)                \
  X(pa_context_errno)                     \
  X(pa_context_get_server_info)           \
  X(pa_context_get_sink_input_info)       \
  X(pa_context_get_sink_input_info_list)  \
  X(pa_context_get_sink_info_by_name)     \
  X(pa_context_get_sink_info_list)        \
  X(pa_context_get_source_info_by_name)   \
  X(pa_context_get_source_info_list)      \
  X(pa_context_get_state)                 \
  X(pa_context_new)                       \
  X(pa_context_new_with_proplist)         \
  X(pa_context_rttime_new)                \
  X(pa_context_rttime_restart)            \
  X(pa_context_set_sink_input_mute)       \
  X(pa_context_set_sink_input_volume)     \
  X(pa_context_set_sink_mute_by_name)     \
  X(pa_context_set_sink_volume_by_name)   \
  X(pa_context_set_source_mute_by_name)   \
  X(pa_context_set_source_output_mute)    \
  X(pa_context_set_source_output_volume)  \
  X(pa_context_set_source_volume_by_name) \
  X(pa_context_set_state_callback)        \
  X(pa_context_set_subscribe_callback)    \
  X(pa_context_subscribe)                 \
  X(pa_context_unref)                     \
  X(pa_cvolume_max)                       \
  X(pa_cvolume_scale)                     \
  X(pa_cvolume_set)                       \
  X(pa_frame_size)                        \
  X(pa_mainloop_dispatch)                 \
  X(pa_mainloop_free)                     \
  X(pa_mainloop_get_api)                  \
  X(pa_mainloop_new)                      \
  X(pa_mainloop_poll)                     \
  X(pa_mainloop_prepare)                  \
  X(pa_operation_cancel)                  \
  X(pa_operation_get_state)               \
  X(pa_operation_set_state_callback)      \
  X(pa_operation_unref)                   \
  X(pa_proplist_free)                     \
  X(pa_proplist_gets)                     \
  X(pa_proplist_new)                      \
  X(pa_proplist_sets)                     \
  X(pa_rtclock_now)                       \
  X(pa_sample_size)                       \
  X(pa_strerror)                          \
  X(pa_sw_volume_to_dB)                   \
  X(pa_stream_connect_playback)           \
  X(pa_stream_connect_record)             \
  X(pa_stream_cork)                       \
  X(pa_stream_disconnect)                 \
  X(pa_stream_drop)                       \
  X(pa_stream_flush)                      \
  X(pa_stream_get_buffer_attr)            \
  X(pa_stream_get_index)                  \
  X(pa_stream_get_state)                  \
  X(pa_stream_get_time)                   \
  X(pa_stream_get_timing_info)            \
  X(pa_stream_new_with_proplist)          \
  X(pa_stream_peek)                       \
  X(pa_stream_set_moved_callback)         \
  X(pa_stream_set_monitor_stream)         \
  X(pa_stream_set_read_callback)          \
  X(pa_stream_set_state_callback)         \
  X(pa_stream_set_write_callback)         \
  X(pa_stream_unref)                      \
  X(pa_stream_writable_size)              \
  X(pa_stream_write)                      \
  X(pa_threaded_mainloop_free)            \
  X(pa_threaded_mainloop_get_api)         \
  X(pa_threaded_mainloop_lock)            \
  X(pa_threaded_mainloop_new)             \
  X(pa_threaded_mainloop_set_name)        \
  X(pa_threaded_mainloop_start)           \
  X(pa_threaded_mainloop_stop)            \
  X(pa_threaded_mainloop_unlock)

namespace sonavel::platform::pulse {

// The file the process loads: the ABI-stable name that every libpulse since 0.9 installs.
inline constexpr const char kPulseLibraryFile[] = "libpulse.so.0";

struct PulseLibrary {
#define SONAVEL_PULSE_ENTRY(name) decltype(&::name) name = nullptr;
  SONAVEL_PULSE_FUNCTIONS(SONAVEL_PULSE_ENTRY)
#undef SONAVEL_PULSE_ENTRY
};

// Loads libpulse and resolves the table, once per process and thread-safe; later calls return
// the first outcome. Null, with a reason that names the missing library or function in *error
// (when not null), when PulseAudio cannot be used. Every entry point of the backend (the server
// probe, the backend's creation) calls this first.
const PulseLibrary* LoadPulseLibrary(std::string* error);

// The table of a process where LoadPulseLibrary succeeded: the objects of the backend exist only
// then, so their calls never meet an empty table.
const PulseLibrary& Pulse();

namespace testing {
// Loads `file` into *table outside the process's table (tests give it names that do not exist,
// or libraries without the functions). False with the reason in *error; the library is not kept
// loaded then.
bool LoadPulseLibraryFrom(const char* file, PulseLibrary* table, std::string* error);
}  // namespace testing

}  // namespace sonavel::platform::pulse

#endif  // SONAVEL_PLATFORM_PULSE_PULSE_LIBRARY_H_
