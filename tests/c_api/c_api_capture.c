/* The C interface end to end, from a C99 program linked with libsonavel.so: result codes of a
 * null handle and of a fresh object, the device list, format checks, and a capture on the
 * simulated engine (SONAVEL_SIM_PLAY=programme) whose blocks reach the callback with its user
 * data. Exits with 0, or prints what failed and exits with 1. */
#define _POSIX_C_SOURCE 200809L

#include <sonavel/sonavel_c.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static int failures = 0;

#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

#define CHECK_RESULT(call, expected)                                                       \
  do {                                                                                     \
    const long result_ = (call);                                                           \
    if (result_ != (expected)) {                                                           \
      fprintf(stderr, "%s:%d: %s gave %s (%ld), expected %s\n", __FILE__, __LINE__, #call, \
              sonavel_result_name(result_), result_, sonavel_result_name(expected));       \
      ++failures;                                                                          \
    }                                                                                      \
  } while (0)

/* Written on the capture thread; read after sonavel_stop, which has joined it. */
struct recording {
  int blocks;
  long bytes;
  int odd_blocks;
  int shortest;
  int longest;
  int peak;
};

static void on_block(const char* data, int length, void* user_data) {
  struct recording* recording = (struct recording*)user_data;
  const short* samples = (const short*)(const void*)data;
  int i;
  if (length % 2 != 0) {
    ++recording->odd_blocks;
  }
  for (i = 0; i < length / 2; ++i) {
    const int level = samples[i] < 0 ? -samples[i] : samples[i];
    if (level > recording->peak) {
      recording->peak = level;
    }
  }
  if (recording->blocks == 0 || length < recording->shortest) {
    recording->shortest = length;
  }
  if (length > recording->longest) {
    recording->longest = length;
  }
  recording->bytes += length;
  ++recording->blocks; /* last: the main thread polls it */
}

static void sleep_ms(long ms) {
  struct timespec pause;
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&pause, NULL);
}

static void check_without_object(void) {
  int value = 0;
  char text[SONAVEL_DEVICE_TEXT_SIZE];
  sonavel_capture* fresh = sonavel_create();
  CHECK(fresh != NULL);
  CHECK_RESULT(sonavel_init(NULL), SONAVEL_NO_OBJECT);
  CHECK_RESULT(sonavel_device_count(NULL, &value), SONAVEL_NO_OBJECT);
  CHECK_RESULT(sonavel_device_name(NULL, 0, text, text), SONAVEL_NO_OBJECT);
  CHECK_RESULT(sonavel_set_callback(NULL, on_block, NULL), SONAVEL_NO_OBJECT);
  CHECK_RESULT(sonavel_start(NULL), SONAVEL_NO_OBJECT);
  sonavel_destroy(NULL);

  CHECK_RESULT(sonavel_start(fresh), SONAVEL_NOT_INITIALIZED);
  CHECK_RESULT(sonavel_device_count(fresh, &value), SONAVEL_NOT_INITIALIZED);
  CHECK_RESULT(sonavel_set_sample_rate(fresh, 16000), SONAVEL_NOT_INITIALIZED);
  CHECK_RESULT(sonavel_get_sample_depth(fresh, &value), SONAVEL_NOT_INITIALIZED);
  CHECK_RESULT(sonavel_uninit(fresh), SONAVEL_OK);
  sonavel_destroy(fresh);

  CHECK(strcmp(sonavel_result_name(SONAVEL_OK), "kCaptureOk") == 0);
  CHECK(strcmp(sonavel_result_name(SONAVEL_SET_DEVICE_FAILED), "kCaptureSetDeviceFailed") == 0);
  CHECK(strcmp(sonavel_result_name(SONAVEL_START_STOP_FAILED), "kCaptureStartStopFailed") == 0);
  CHECK(strcmp(sonavel_result_name(12345), "unknown result") == 0);
  CHECK(sonavel_version() != NULL && sonavel_version()[0] != '\0');
}

static void check_devices_and_format(sonavel_capture* capture) {
  int count = -2;
  int value = -1;
  int index;
  char name[SONAVEL_DEVICE_TEXT_SIZE];
  char id[SONAVEL_DEVICE_TEXT_SIZE];
  CHECK_RESULT(sonavel_device_count(capture, &count), SONAVEL_OK);
  CHECK(count >= 2); /* the simulated speakers and headphones */
  for (index = 0; index < count; ++index) {
    CHECK_RESULT(sonavel_device_name(capture, index, name, id), SONAVEL_OK);
    CHECK(name[0] != '\0' && id[0] != '\0');
    printf("%d: %s [%s]\n", index, name, id);
  }
  CHECK_RESULT(sonavel_device_name(capture, count, name, id), SONAVEL_OK);
  CHECK(name[0] == '\0' && id[0] == '\0');
  CHECK_RESULT(sonavel_device_name(capture, 0, NULL, id), SONAVEL_OK);
  CHECK(id[0] != '\0');
  CHECK_RESULT(sonavel_device_count(capture, NULL), SONAVEL_INVALID_ARGUMENT);

  CHECK_RESULT(sonavel_get_sample_depth(capture, &value), SONAVEL_OK);
  CHECK(value == 16);
  CHECK_RESULT(sonavel_get_sample_rate(capture, &value), SONAVEL_OK);
  CHECK(value == 0);
  CHECK_RESULT(sonavel_set_sample_rate(capture, 999), SONAVEL_INVALID_ARGUMENT);
  CHECK_RESULT(sonavel_set_channels(capture, 3), SONAVEL_INVALID_ARGUMENT);
  CHECK_RESULT(sonavel_set_sample_rate(capture, 16000), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_channels(capture, 1), SONAVEL_OK);
  CHECK_RESULT(sonavel_get_sample_rate(capture, &value), SONAVEL_OK);
  CHECK(value == 16000);
  CHECK_RESULT(sonavel_get_channels(capture, &value), SONAVEL_OK);
  CHECK(value == 1);
  CHECK_RESULT(sonavel_set_device(capture, count), SONAVEL_SET_DEVICE_FAILED);
}

/* 16 kHz mono from device 0: blocks of about 160 frames arrive with the user data. */
static void check_capture(sonavel_capture* capture) {
  struct recording recording;
  int waited_ms = 0;
  memset(&recording, 0, sizeof recording);
  CHECK_RESULT(sonavel_set_sample_rate(capture, 16000), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_channels(capture, 1), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_callback(capture, on_block, &recording), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_device(capture, 0), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_device(capture, 0), SONAVEL_DEVICE_ALREADY_SET);
  CHECK_RESULT(sonavel_start(capture), SONAVEL_OK);
  /* Half a second of audio; a loaded machine may take far longer to deliver it. */
  while (*(volatile int*)&recording.blocks < 50 && waited_ms < 30000) {
    sleep_ms(10);
    waited_ms += 10;
  }
  CHECK_RESULT(sonavel_stop(capture), SONAVEL_OK);
  printf("%d blocks, %ld bytes, %d..%d bytes each, peak %d\n", recording.blocks, recording.bytes,
         recording.shortest, recording.longest, recording.peak);
  CHECK(recording.blocks >= 50);
  CHECK(recording.odd_blocks == 0);
  /* 160 frames of 2 bytes; the resampler's blocks vary by a frame or so, and are shorter at
   * first while it fills. */
  CHECK(recording.longest <= 2 * 162);
  CHECK(recording.bytes >= 2L * 150 * (recording.blocks - 5));
  CHECK(recording.peak > 1000); /* the programme plays at -12 dBFS */
  {
    const int blocks = recording.blocks;
    sleep_ms(50);
    CHECK(recording.blocks == blocks); /* stopped: nothing more arrives */
  }
  CHECK_RESULT(sonavel_set_callback(capture, NULL, NULL), SONAVEL_OK);
}

int main(void) {
  sonavel_capture* capture;
  check_without_object();

  capture = sonavel_create();
  if (capture == NULL) {
    fprintf(stderr, "sonavel_create failed\n");
    return 1;
  }
  CHECK_RESULT(sonavel_init(capture), SONAVEL_OK);
  check_devices_and_format(capture);
  /* A second init starts over: the device can be chosen again. */
  CHECK_RESULT(sonavel_init(capture), SONAVEL_OK);
  check_capture(capture);
  CHECK_RESULT(sonavel_uninit(capture), SONAVEL_OK);
  CHECK_RESULT(sonavel_start(capture), SONAVEL_NOT_INITIALIZED);
  sonavel_destroy(capture);

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  return 0;
}
