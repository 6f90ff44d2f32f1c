/* Sonavel's C interface: loopback capture of what an output device plays, delivered as 10 ms
 * blocks of interleaved signed 16-bit little-endian PCM at the rate and channel count asked for.
 *
 * The same library and the same operations as the C++ class in sonavel.h, behind an opaque
 * handle, for C programs and for bindings (Python's ctypes, say). This is the stable binary
 * interface: functions are only ever added. Link libsonavel.so; the header compiles as C99 and
 * as C++ and needs no other header of the project.
 *
 * Every function but sonavel_create, sonavel_destroy, sonavel_result_name and sonavel_version
 * returns one of the SONAVEL_* result codes (the C++ CaptureResult values). A null handle gives
 * SONAVEL_NO_OBJECT, a null out-pointer SONAVEL_INVALID_ARGUMENT. No function throws or ends the
 * process. As with the C++ class, the functions may be called on one handle from several threads
 * at once and take effect one at a time; sonavel_destroy must be the handle's last call, and never
 * from inside its own callback.
 *
 * The records (sonavel_options, sonavel_status, sonavel_counters, sonavel_clock_status) start
 * with a size field, which
 * the caller sets to sizeof the record (the SONAVEL_*_INIT initialisers do): later versions only
 * append fields, and the size tells the library which fields the caller's header knew. */
#ifndef SONAVEL_SONAVEL_C_H_
#define SONAVEL_SONAVEL_C_H_

#if defined(_WIN32)
/* sonavel.dll; SONAVEL_STATIC marks a program that links the library's objects directly. */
#if defined(SONAVEL_BUILDING_LIBRARY)
#define SONAVEL_C_EXPORT __declspec(dllexport)
#elif defined(SONAVEL_STATIC)
#define SONAVEL_C_EXPORT
#else
#define SONAVEL_C_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define SONAVEL_C_EXPORT __attribute__((visibility("default")))
#else
#define SONAVEL_C_EXPORT
#endif

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes; the values are those of the C++ CaptureResult. */
#define SONAVEL_OK 0L
/* sonavel_init was not called, or it failed */
#define SONAVEL_NOT_INITIALIZED 2L
/* a null handle, or the object the call needs is missing */
#define SONAVEL_NO_OBJECT 11L
/* sonavel_set_device was already called since sonavel_init */
#define SONAVEL_DEVICE_ALREADY_SET 12L
/* the audio system could not be reached */
#define SONAVEL_MODULE_CREATE_FAILED 15L
/* the audio device module refused a reference */
#define SONAVEL_MODULE_ADDREF_FAILED 41L
/* the audio system could not be opened */
#define SONAVEL_MODULE_INIT_FAILED 0x10000L
/* no such device, or it could not be selected */
#define SONAVEL_SET_DEVICE_FAILED 0x10001L
/* the device's loopback stream could not be opened */
#define SONAVEL_INIT_LOOPBACK_FAILED 0x10002L
/* a rate, channel count or pointer that is not accepted */
#define SONAVEL_INVALID_ARGUMENT 0x10003L
/* the capture could not be started or stopped */
#define SONAVEL_START_STOP_FAILED 0x10008L
/* sonavel_init, or a sonavel_uninit that would close the capture, called from inside the
 * handle's own callback: nothing was done */
#define SONAVEL_CALLED_FROM_CALLBACK 0x10005L
/* the handle belongs to the process this one was forked from: a child must not use it */
#define SONAVEL_FORKED_PROCESS 0x10006L

/* Size of the name and id buffers of sonavel_device_name, terminating zero included. */
#define SONAVEL_DEVICE_TEXT_SIZE 128

/* One capture: create, init, choose device and format, set the callback, start, stop, destroy. */
typedef struct sonavel_capture sonavel_capture;

/* Called on the library's capture thread once per delivered block: `data` holds `length` bytes of
 * interleaved signed 16-bit little-endian PCM at the delivered rate and channel count, valid only
 * during the call (never null); `user_data` is the pointer given to sonavel_set_callback. Return
 * quickly: the capture thread must not wait for anything. */
typedef void (*sonavel_data_callback)(const char* data, int length, void* user_data);

/* A new capture object, not initialised; NULL when out of memory. */
SONAVEL_C_EXPORT sonavel_capture* sonavel_create(void);
/* Uninitialises (see sonavel_uninit) and frees the object; NULL is accepted. */
SONAVEL_C_EXPORT void sonavel_destroy(sonavel_capture* capture);

/* Opens the audio system; runs sonavel_uninit first, so calling it again starts over.
 * SONAVEL_CALLED_FROM_CALLBACK from inside the handle's own callback. */
SONAVEL_C_EXPORT long sonavel_init(sonavel_capture* capture);
/* Stops a running capture and closes the device; no callback runs after it returns. SONAVEL_OK
 * for a valid handle, or SONAVEL_CALLED_FROM_CALLBACK from inside its own callback. */
SONAVEL_C_EXPORT long sonavel_uninit(sonavel_capture* capture);

/* Number of output (loopback) devices into *count; -1 when the audio system could not count
 * them. */
SONAVEL_C_EXPORT long sonavel_device_count(sonavel_capture* capture, int* count);
/* Friendly name and id of the index-th device as zero-terminated UTF-8 into two caller buffers of
 * SONAVEL_DEVICE_TEXT_SIZE bytes (either may be NULL). Both are set to "" first, and stay so for
 * an index out of range. */
SONAVEL_C_EXPORT long sonavel_device_name(sonavel_capture* capture, int index, char* name,
                                          char* id);
/* Index of the system's default output device (the one applications play to, not always index
 * 0) into *index, -1 when there is none. */
SONAVEL_C_EXPORT long sonavel_default_device(sonavel_capture* capture, int* index);
/* Selects the index-th device and opens its loopback stream; once per sonavel_init. */
SONAVEL_C_EXPORT long sonavel_set_device(sonavel_capture* capture, int index);
/* Instead of sonavel_set_device: selects the system's default output device as a role and opens
 * its loopback stream; once per sonavel_init. While the capture runs it follows the default: when
 * the user picks another default output (within about 200 ms), or the followed device goes away,
 * it moves to the new default by itself and goes on calling the same callback in the same format.
 * Each move is counted (sonavel_clock_status.default_device_switches). Without any output device
 * it waits for one. SONAVEL_SET_DEVICE_FAILED when there is no default device or the audio system
 * cannot follow one. */
SONAVEL_C_EXPORT long sonavel_set_default_device(sonavel_capture* capture);

/* 0 (as the device delivers) or 1000..384000 Hz; set before sonavel_start. */
SONAVEL_C_EXPORT long sonavel_set_sample_rate(sonavel_capture* capture, int rate);
/* What was set, or once the first block arrived, the delivered rate; 0 when neither. */
SONAVEL_C_EXPORT long sonavel_get_sample_rate(sonavel_capture* capture, int* rate);
/* 0 (as the device delivers), 1 or 2; set before sonavel_start. */
SONAVEL_C_EXPORT long sonavel_set_channels(sonavel_capture* capture, int channels);
SONAVEL_C_EXPORT long sonavel_get_channels(sonavel_capture* capture, int* channels);
/* Always 16. */
SONAVEL_C_EXPORT long sonavel_get_sample_depth(sonavel_capture* capture, int* bits);

/* Replaces the data callback; NULL stops delivery. Also while a capture runs, from any thread or
 * from inside the callback: once it returns, the old callback is never called again (one replaced
 * from inside itself finishes its current call first). */
SONAVEL_C_EXPORT long sonavel_set_callback(sonavel_capture* capture, sonavel_data_callback callback,
                                           void* user_data);

/* As sonavel_data_callback, with the block's capture time and position. Both are 0 unless
 * sonavel_options.timestamps is 1; then capture_time_100ns is when the block's first frame was
 * captured, as the performance counter in 100-ns units (on Linux CLOCK_MONOTONIC in 100 ns), and
 * position_frames is that frame counted from the capture's start at the delivered rate (0 for
 * the first block, then each block's position is the previous one's plus its frames). */
typedef void (*sonavel_data_callback_ex)(const char* data, int length, int64_t capture_time_100ns,
                                         int64_t position_frames, void* user_data);
/* sonavel_set_callback for a callback that takes the time and position; it replaces either kind
 * of callback, with the same guarantees. */
SONAVEL_C_EXPORT long sonavel_set_callback_ex(sonavel_capture* capture,
                                              sonavel_data_callback_ex callback, void* user_data);

SONAVEL_C_EXPORT long sonavel_start(sonavel_capture* capture);
/* The capture thread has ended when it returns. From inside the callback it returns
 * SONAVEL_START_STOP_FAILED and the capture ends after the current block; call it again from
 * another thread to finish. */
SONAVEL_C_EXPORT long sonavel_stop(sonavel_capture* capture);

/* Sample-rate converters, for rates the device does not deliver (sonavel_options.converter). */
/* libsamplerate's fastest band-limited sinc converter (80 % of the band kept): the default */
#define SONAVEL_CONVERTER_SINC_FASTEST 0
/* libsoxr at high quality (91 % of the band kept), far cheaper per block; its output comes in
 * bursts, so a capture starts with more silence (8-19 ms between the common rates, up to
 * 70-90 ms to or from 8 kHz, against 0.5-2.5 ms) */
#define SONAVEL_CONVERTER_SOXR 1

/* What a capture of one application does when the application's stream ends
 * (sonavel_options.application_end). */
/* the capture ends by itself, state SONAVEL_STATE_APPLICATION_ENDED: the default */
#define SONAVEL_APPLICATION_END_STOPS 0
/* the capture goes on, delivering nothing, until the same application (process id and name)
 * plays again, and then captures its new stream */
#define SONAVEL_APPLICATION_END_PAUSES 1

/* Options of a capture. Every field's default is zero, so a zeroed record with its size set
 * (SONAVEL_OPTIONS_INIT) asks for what a capture does without options. A caller whose record
 * ends before a field (an older header) gets that field's default. */
typedef struct sonavel_options {
  uint32_t size;     /* sizeof(sonavel_options) */
  int32_t converter; /* a SONAVEL_CONVERTER_* value */
  /* 1: a continuous time line. An output device sends nothing while nothing plays; with this the
   * capture delivers silent blocks for that time (and for frames the device lost), paced by the
   * device's clock, so that a sound played t seconds after the start lies t seconds into the
   * capture. Silence is added once it is about 20 ms old. 0: only what the device sends. */
  int32_t continuous_timeline;
  /* 1: the callback's time and position (sonavel_set_callback_ex) carry each block's capture time
   * and position; 0: both are 0. */
  int32_t timestamps;
  /* ---- One application's sound (sonavel_set_application) ---- */
  int32_t application_end; /* a SONAVEL_APPLICATION_END_* value */
  /* ---- Latency ---- */
  /* The capture's latency in milliseconds, at most SONAVEL_LONGEST_LATENCY_MS; 0 (the default)
   * is one device period. A longer latency wakes the library and the sound server less often and
   * costs less CPU: blocks then come in bursts, each 10 ms long as always. */
  uint32_t latency_ms;
} sonavel_options;
#define SONAVEL_LONGEST_LATENCY_MS 500
#define SONAVEL_OPTIONS_INIT                                                                      \
  {                                                                                               \
    sizeof(sonavel_options), SONAVEL_CONVERTER_SINC_FASTEST, 0, 0, SONAVEL_APPLICATION_END_STOPS, \
        0                                                                                         \
  }

/* Sets the capture's options, before sonavel_set_device or sonavel_set_default_device (afterwards
 * SONAVEL_DEVICE_ALREADY_SET, nothing changed). SONAVEL_INVALID_ARGUMENT, nothing changed, for an
 * unknown converter, a flag other than 0 or 1, a continuous time line on a device that cannot
 * keep one, a latency above SONAVEL_LONGEST_LATENCY_MS, a size smaller than the first version's
 * record or above 4096, or a record from a newer header that sets a field this library does not
 * know (nonzero past the fields it knows). */
SONAVEL_C_EXPORT long sonavel_set_options(sonavel_capture* capture, const sonavel_options* options);

/* How a capture stands (sonavel_status.state). A capture that ended by itself keeps its state
 * after sonavel_stop, which still returns SONAVEL_OK then. */
/* not started since the device was selected */
#define SONAVEL_STATE_IDLE 0L
/* running (also while nothing plays and no blocks arrive) */
#define SONAVEL_STATE_CAPTURING 1L
/* ended by sonavel_stop */
#define SONAVEL_STATE_STOPPED 2L
/* ended by itself: the device was removed or disabled, or the sound server went away */
#define SONAVEL_STATE_DEVICE_LOST 3L
/* ended by itself on another failure of the audio system */
#define SONAVEL_STATE_FAILED 4L
/* ended by itself: the application captured with sonavel_set_application stopped playing */
#define SONAVEL_STATE_APPLICATION_ENDED 5L

typedef struct sonavel_status {
  uint32_t size;             /* sizeof(sonavel_status) */
  long state;                /* a SONAVEL_STATE_* value */
  long last_platform_result; /* the audio system's result that ended the capture, else 0 */
} sonavel_status;
#define SONAVEL_STATUS_INIT \
  { sizeof(sonavel_status), 0, 0 }

/* Counted from the sonavel_start that started the capture; kept after it ends. Frames are at the
 * device's own rate. */
typedef struct sonavel_counters {
  uint32_t size;                         /* sizeof(sonavel_counters) */
  uint64_t blocks_delivered;             /* calls of the data callback */
  uint64_t frames_dropped_by_device;     /* lost by the device or the system before the library
                                          * could read them */
  uint64_t frames_dropped_host_too_slow; /* lost while the callback held the capture thread
                                          * longer than the audio it was given lasted */
} sonavel_counters;
#define SONAVEL_COUNTERS_INIT \
  { sizeof(sonavel_counters), 0, 0, 0 }

/* The capture's status and loss counters, at any time after sonavel_init, from any thread, also
 * from the callback. The caller sets size; the library fills the fields that fit in it and zeroes
 * any further bytes up to size (fields of a newer header that it does not know).
 * SONAVEL_INVALID_ARGUMENT for a size smaller than the first version's record or above 4096. */
SONAVEL_C_EXPORT long sonavel_get_status(sonavel_capture* capture, sonavel_status* status);
SONAVEL_C_EXPORT long sonavel_get_counters(sonavel_capture* capture, sonavel_counters* counters);

/* The capture's clock, counted from the sonavel_start that started it; kept after it ends. */
typedef struct sonavel_clock_status {
  uint32_t size; /* sizeof(sonavel_clock_status) */
  /* The device's clock against the system's (the performance counter), parts per million:
   * positive when the device delivers more frames per second than its nominal rate. Fitted over
   * the runs of sound the device sent, so silences and losses do not disturb it. */
  double drift_ppm;
  /* Seconds of sound drift_ppm was measured over; 0: not measured (nothing played yet). */
  double measured_seconds;
  /* Seconds of silence the continuous time line added where the device sent nothing. */
  double silence_added_seconds;
  /* A capture that follows the default (sonavel_set_default_device): the times it moved to a new
   * device. The other figures are the current device's and start again with each move. */
  uint64_t default_device_switches;
} sonavel_clock_status;
#define SONAVEL_CLOCK_STATUS_INIT \
  { sizeof(sonavel_clock_status), 0.0, 0.0, 0.0, 0 }

/* The capture's clock, at any time after sonavel_init, from any thread, also from the callback;
 * size as for sonavel_get_status. */
SONAVEL_C_EXPORT long sonavel_get_clock_status(sonavel_capture* capture,
                                               sonavel_clock_status* clock);

/* ---- One application's sound ----
 * Instead of a device's whole mix, what one application plays on it (PulseAudio and PipeWire,
 * the simulated engine), with the same callback, formats and options.
 * sonavel_application_count reads the list of the application streams playing now into *count
 * (-1 when it could not be read); the two others use that list. sonavel_application_name gives
 * the index-th one's name (UTF-8, SONAVEL_DEVICE_TEXT_SIZE bytes), process id (0: unknown) and
 * the device it plays on (its index and id; device_id may be NULL); SONAVEL_INVALID_ARGUMENT
 * for an index outside the list. sonavel_set_application selects it in place of
 * sonavel_set_device, once per sonavel_init (SONAVEL_INIT_LOOPBACK_FAILED when it no longer
 * plays). */
SONAVEL_C_EXPORT long sonavel_application_count(sonavel_capture* capture, int* count);
SONAVEL_C_EXPORT long sonavel_application_name(sonavel_capture* capture, int index, char* name,
                                               uint32_t* process_id, int* device_index,
                                               char* device_id);
SONAVEL_C_EXPORT long sonavel_set_application(sonavel_capture* capture, int index);

/* The name of a result code as the host guide lists it ("kCaptureOk",
 * "kCaptureSetDeviceFailed"...), "unknown result" for any other value; a static string. */
SONAVEL_C_EXPORT const char* sonavel_result_name(long result);
/* The library's version, "major.minor.patch"; a static string. */
SONAVEL_C_EXPORT const char* sonavel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SONAVEL_SONAVEL_C_H_ */
