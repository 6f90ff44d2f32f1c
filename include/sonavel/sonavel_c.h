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
 * SONAVEL_NO_OBJECT. No function throws or ends the process. Calls on one handle come from one
 * thread at a time, as with the C++ class. */
#ifndef SONAVEL_SONAVEL_C_H_
#define SONAVEL_SONAVEL_C_H_

#if defined(__GNUC__)
#define SONAVEL_C_EXPORT __attribute__((visibility("default")))
#else
#define SONAVEL_C_EXPORT
#endif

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

/* Opens the audio system; runs sonavel_uninit first, so calling it again starts over. */
SONAVEL_C_EXPORT long sonavel_init(sonavel_capture* capture);
/* Stops a running capture and closes the device; no callback runs after it returns. Always
 * SONAVEL_OK for a valid handle. */
SONAVEL_C_EXPORT long sonavel_uninit(sonavel_capture* capture);

/* Number of output (loopback) devices into *count; -1 when the audio system could not count
 * them. */
SONAVEL_C_EXPORT long sonavel_device_count(sonavel_capture* capture, int* count);
/* Friendly name and id of the index-th device as zero-terminated UTF-8 into two caller buffers of
 * SONAVEL_DEVICE_TEXT_SIZE bytes (either may be NULL). Both are set to "" first, and stay so for
 * an index out of range. */
SONAVEL_C_EXPORT long sonavel_device_name(sonavel_capture* capture, int index, char* name,
                                          char* id);
/* Selects the index-th device and opens its loopback stream; once per sonavel_init. */
SONAVEL_C_EXPORT long sonavel_set_device(sonavel_capture* capture, int index);

/* 0 (as the device delivers) or 1000..384000 Hz; set before sonavel_start. */
SONAVEL_C_EXPORT long sonavel_set_sample_rate(sonavel_capture* capture, int rate);
/* What was set, or once the first block arrived, the delivered rate; 0 when neither. */
SONAVEL_C_EXPORT long sonavel_get_sample_rate(sonavel_capture* capture, int* rate);
/* 0 (as the device delivers), 1 or 2; set before sonavel_start. */
SONAVEL_C_EXPORT long sonavel_set_channels(sonavel_capture* capture, int channels);
SONAVEL_C_EXPORT long sonavel_get_channels(sonavel_capture* capture, int* channels);
/* Always 16. */
SONAVEL_C_EXPORT long sonavel_get_sample_depth(sonavel_capture* capture, int* bits);

/* Replaces the data callback; NULL stops delivery. Set before sonavel_start. */
SONAVEL_C_EXPORT long sonavel_set_callback(sonavel_capture* capture, sonavel_data_callback callback,
                                           void* user_data);

SONAVEL_C_EXPORT long sonavel_start(sonavel_capture* capture);
/* The capture thread has ended when it returns. Not from inside the callback. */
SONAVEL_C_EXPORT long sonavel_stop(sonavel_capture* capture);

/* The name of a result code as the host guide lists it ("kCaptureOk",
 * "kCaptureSetDeviceFailed"...), "unknown result" for any other value; a static string. */
SONAVEL_C_EXPORT const char* sonavel_result_name(long result);
/* The library's version, "major.minor.patch"; a static string. */
SONAVEL_C_EXPORT const char* sonavel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SONAVEL_SONAVEL_C_H_ */
