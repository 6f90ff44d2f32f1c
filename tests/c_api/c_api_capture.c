/* The C interface end to end, from a C99 program linked with libsonavel.so: result codes of a
 * null handle and of a fresh object, the device list, format and option checks, and captures on
 * the simulated engine (SONAVEL_SIM_PLAY=programme) with each converter, whose blocks reach the
 * callback with its user data while status and counters follow them, and a capture of the
 * default output with a continuous time line and timestamps, whose positions run without a gap
 * and whose times follow them. Exits with 0, or prints what failed and exits with 1. */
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
  int leading_silence; /* frames before the first sample above 1 % of full scale */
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
    if (recording->peak <= 327) {
      ++recording->leading_silence; /* mono: a sample is a frame */
    }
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

static void sleep_ms(long ms);

/* The time and position of every block (the capture thread), checked against each other. */
struct timeline {
  int blocks;
  int bytes_per_frame;
  int rate;
  int64_t next_position; /* the frames delivered before the current block */
  int position_errors;   /* blocks whose position is not the frames before them */
  int64_t first_time;
  int64_t last_time;
  int times_not_advancing;
  int64_t worst_drift_100ns; /* largest |time - first time - position as time| */
  int zero_timestamps;       /* blocks with time and position both 0 after the first */
};

static void on_timed_block(const char* data, int length, int64_t time, int64_t position,
                           void* user_data) {
  struct timeline* line = (struct timeline*)user_data;
  int64_t drift;
  (void)data;
  if (position != line->next_position) {
    ++line->position_errors;
  }
  if (line->blocks == 0) {
    line->first_time = time;
  } else {
    if (time <= line->last_time) {
      ++line->times_not_advancing;
    }
    if (time == 0 && position == 0) {
      ++line->zero_timestamps;
    }
  }
  drift = (time - line->first_time) - position * 10000000 / line->rate;
  if (drift < 0) {
    drift = -drift;
  }
  if (drift > line->worst_drift_100ns) {
    line->worst_drift_100ns = drift;
  }
  line->last_time = time;
  line->next_position += length / line->bytes_per_frame;
  ++line->blocks; /* last: the main thread polls it */
}

static void wait_for_timed_blocks(const struct timeline* line, int blocks) {
  int waited_ms = 0;
  while (*(const volatile int*)&line->blocks < blocks && waited_ms < 30000) {
    sleep_ms(10);
    waited_ms += 10;
  }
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
  {
    sonavel_options options = SONAVEL_OPTIONS_INIT;
    sonavel_status status = SONAVEL_STATUS_INIT;
    sonavel_counters counters = SONAVEL_COUNTERS_INIT;
    CHECK_RESULT(sonavel_set_options(NULL, &options), SONAVEL_NO_OBJECT);
    CHECK_RESULT(sonavel_get_status(NULL, &status), SONAVEL_NO_OBJECT);
    CHECK_RESULT(sonavel_get_counters(NULL, &counters), SONAVEL_NO_OBJECT);
    {
      sonavel_clock_status clock = SONAVEL_CLOCK_STATUS_INIT;
      CHECK_RESULT(sonavel_get_clock_status(NULL, &clock), SONAVEL_NO_OBJECT);
      CHECK_RESULT(sonavel_get_clock_status(fresh, &clock), SONAVEL_NOT_INITIALIZED);
    }
    CHECK_RESULT(sonavel_set_default_device(NULL), SONAVEL_NO_OBJECT);
    CHECK_RESULT(sonavel_set_callback_ex(NULL, on_timed_block, NULL), SONAVEL_NO_OBJECT);
    CHECK_RESULT(sonavel_set_options(fresh, &options), SONAVEL_NOT_INITIALIZED);
    CHECK_RESULT(sonavel_get_status(fresh, &status), SONAVEL_NOT_INITIALIZED);
    CHECK_RESULT(sonavel_get_counters(fresh, &counters), SONAVEL_NOT_INITIALIZED);
  }
  sonavel_destroy(NULL);

  CHECK_RESULT(sonavel_start(fresh), SONAVEL_NOT_INITIALIZED);
  CHECK_RESULT(sonavel_device_count(fresh, &value), SONAVEL_NOT_INITIALIZED);
  CHECK_RESULT(sonavel_default_device(fresh, &value), SONAVEL_NOT_INITIALIZED);
  CHECK(value == -1);
  CHECK_RESULT(sonavel_set_sample_rate(fresh, 16000), SONAVEL_NOT_INITIALIZED);
  CHECK_RESULT(sonavel_get_sample_depth(fresh, &value), SONAVEL_NOT_INITIALIZED);
  CHECK_RESULT(sonavel_uninit(fresh), SONAVEL_OK);
  sonavel_destroy(fresh);

  CHECK(strcmp(sonavel_result_name(SONAVEL_OK), "kCaptureOk") == 0);
  CHECK(strcmp(sonavel_result_name(SONAVEL_SET_DEVICE_FAILED), "kCaptureSetDeviceFailed") == 0);
  CHECK(strcmp(sonavel_result_name(SONAVEL_START_STOP_FAILED), "kCaptureStartStopFailed") == 0);
  CHECK(strcmp(sonavel_result_name(SONAVEL_CALLED_FROM_CALLBACK), "kCaptureCalledFromCallback") ==
        0);
  CHECK(strcmp(sonavel_result_name(SONAVEL_FORKED_PROCESS), "kCaptureForkedProcess") == 0);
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
  CHECK_RESULT(sonavel_default_device(capture, &value), SONAVEL_OK);
  CHECK(value == 0); /* the simulated speakers */
  CHECK_RESULT(sonavel_default_device(capture, NULL), SONAVEL_INVALID_ARGUMENT);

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

/* The simulated programme plays for no application: none is listed, none can be named. */
static void check_applications(sonavel_capture* capture) {
  char name[SONAVEL_DEVICE_TEXT_SIZE] = "unchanged";
  uint32_t pid = 0;
  int device = 0;
  int count = -1;
  CHECK_RESULT(sonavel_application_count(NULL, &count), SONAVEL_NO_OBJECT);
  CHECK_RESULT(sonavel_application_count(capture, NULL), SONAVEL_INVALID_ARGUMENT);
  CHECK_RESULT(sonavel_application_count(capture, &count), SONAVEL_OK);
  CHECK(count == 0);
  CHECK_RESULT(sonavel_application_name(capture, 0, name, &pid, &device, NULL),
               SONAVEL_INVALID_ARGUMENT);
  CHECK_RESULT(sonavel_application_name(capture, 0, NULL, &pid, &device, NULL),
               SONAVEL_INVALID_ARGUMENT);
  CHECK(strcmp(name, "unchanged") == 0);
}

/* Records are refused unless their size and fields are what this library knows; nothing is
 * changed then. A longer record from a newer header passes when its unknown tail is zero. */
static void check_options(sonavel_capture* capture) {
  struct {
    sonavel_options options;
    unsigned char newer_fields[8];
  } longer;
  sonavel_options options = SONAVEL_OPTIONS_INIT;
  sonavel_status status = SONAVEL_STATUS_INIT;
  sonavel_counters counters = SONAVEL_COUNTERS_INIT;
  CHECK_RESULT(sonavel_set_options(capture, NULL), SONAVEL_INVALID_ARGUMENT);
  options.converter = 7;
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_INVALID_ARGUMENT);
  options.converter = SONAVEL_CONVERTER_SOXR;
  options.application_end = 7;
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_INVALID_ARGUMENT);
  options.application_end = SONAVEL_APPLICATION_END_PAUSES;
  options.size = 0; /* a record whose size was never set */
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_INVALID_ARGUMENT);
  options.size = 8192;
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_INVALID_ARGUMENT);

  memset(&longer, 0, sizeof longer);
  longer.options.size = (uint32_t)sizeof longer;
  longer.options.converter = SONAVEL_CONVERTER_SINC_FASTEST;
  longer.newer_fields[3] = 1; /* an option this library cannot honour */
  CHECK_RESULT(sonavel_set_options(capture, &longer.options), SONAVEL_INVALID_ARGUMENT);
  longer.newer_fields[3] = 0;
  CHECK_RESULT(sonavel_set_options(capture, &longer.options), SONAVEL_OK);

  /* A record of the first version (size and converter alone) is still accepted. */
  options = (sonavel_options)SONAVEL_OPTIONS_INIT;
  options.size = (uint32_t)(sizeof(uint32_t) + sizeof(int32_t));
  options.timestamps = 7; /* past the caller's size: never read */
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_OK);
  options = (sonavel_options)SONAVEL_OPTIONS_INIT;
  options.continuous_timeline = 2; /* a flag is 0 or 1 */
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_INVALID_ARGUMENT);
  options = (sonavel_options)SONAVEL_OPTIONS_INIT;
  options.timestamps = -1;
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_INVALID_ARGUMENT);
  options = (sonavel_options)SONAVEL_OPTIONS_INIT;
  options.latency_ms = SONAVEL_LONGEST_LATENCY_MS + 1;
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_INVALID_ARGUMENT);

  check_applications(capture);
  CHECK_RESULT(sonavel_get_status(capture, NULL), SONAVEL_INVALID_ARGUMENT);
  CHECK_RESULT(sonavel_get_counters(capture, NULL), SONAVEL_INVALID_ARGUMENT);
  CHECK_RESULT(sonavel_get_clock_status(capture, NULL), SONAVEL_INVALID_ARGUMENT);
  {
    sonavel_clock_status clock = SONAVEL_CLOCK_STATUS_INIT;
    clock.size = 16; /* shorter than the first version's record */
    CHECK_RESULT(sonavel_get_clock_status(capture, &clock), SONAVEL_INVALID_ARGUMENT);
  }
  status.size = 4;
  CHECK_RESULT(sonavel_get_status(capture, &status), SONAVEL_INVALID_ARGUMENT);
  counters.size = 0;
  CHECK_RESULT(sonavel_get_counters(capture, &counters), SONAVEL_INVALID_ARGUMENT);
}

/* Status and counters of a capture, read with a record longer than this library's (as a newer
 * header would pass): the known fields are filled, the rest zeroed, the size kept. */
static void read_status(sonavel_capture* capture, sonavel_status* status) {
  struct {
    sonavel_status status;
    unsigned char newer_fields[16];
  } longer;
  memset(&longer, 0xA5, sizeof longer);
  longer.status.size = (uint32_t)sizeof longer;
  CHECK_RESULT(sonavel_get_status(capture, &longer.status), SONAVEL_OK);
  CHECK(longer.status.size == sizeof longer);
  CHECK(longer.newer_fields[0] == 0 && longer.newer_fields[15] == 0);
  *status = longer.status;
  status->size = (uint32_t)sizeof *status;
}

static sonavel_counters read_counters(sonavel_capture* capture) {
  sonavel_counters counters = SONAVEL_COUNTERS_INIT;
  CHECK_RESULT(sonavel_get_counters(capture, &counters), SONAVEL_OK);
  return counters;
}

static void wait_for_blocks(const struct recording* recording, int blocks) {
  /* A loaded machine may take far longer than the audio lasts to deliver it. */
  int waited_ms = 0;
  while (*(const volatile int*)&recording->blocks < blocks && waited_ms < 30000) {
    sleep_ms(10);
    waited_ms += 10;
  }
}

/* 16 kHz mono from device 0 through the given converter: blocks of exactly 160 frames from the
 * first on arrive with the user data, the counters follow them, and the status tells the
 * capture's stages apart. */
static void check_capture(sonavel_capture* capture, int converter) {
  struct recording recording;
  sonavel_options options = SONAVEL_OPTIONS_INIT;
  sonavel_status status = SONAVEL_STATUS_INIT;
  sonavel_counters early;
  sonavel_counters later;
  memset(&recording, 0, sizeof recording);
  options.converter = converter;
  CHECK_RESULT(sonavel_init(capture), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_sample_rate(capture, 16000), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_channels(capture, 1), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_callback(capture, on_block, &recording), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_device(capture, 0), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_device(capture, 0), SONAVEL_DEVICE_ALREADY_SET);
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_DEVICE_ALREADY_SET);
  read_status(capture, &status);
  CHECK(status.state == SONAVEL_STATE_IDLE);
  CHECK(read_counters(capture).blocks_delivered == 0);

  CHECK_RESULT(sonavel_start(capture), SONAVEL_OK);
  wait_for_blocks(&recording, 10);
  read_status(capture, &status);
  CHECK(status.state == SONAVEL_STATE_CAPTURING);
  early = read_counters(capture);
  CHECK(early.blocks_delivered >= 10);
  wait_for_blocks(&recording, (int)early.blocks_delivered + 50);
  later = read_counters(capture);
  CHECK(later.blocks_delivered >= early.blocks_delivered + 50);
  CHECK_RESULT(sonavel_stop(capture), SONAVEL_OK);

  read_status(capture, &status);
  CHECK(status.state == SONAVEL_STATE_STOPPED);
  CHECK(status.last_platform_result == 0);
  later = read_counters(capture);
  printf(
      "converter %d: %d blocks, %ld bytes, %d..%d bytes each, peak %d, "
      "%d frames of silence first; counted %lu blocks, "
      "%lu + %lu frames dropped\n",
      converter, recording.blocks, recording.bytes, recording.shortest, recording.longest,
      recording.peak, recording.leading_silence, (unsigned long)later.blocks_delivered,
      (unsigned long)later.frames_dropped_by_device,
      (unsigned long)later.frames_dropped_host_too_slow);
  CHECK(later.blocks_delivered == (uint64_t)recording.blocks); /* kept after the stop */
  CHECK(recording.blocks >= 60);
  CHECK(recording.odd_blocks == 0);
  CHECK(recording.shortest == 2 * 160 && recording.longest == 2 * 160);
  CHECK(recording.peak > 1000); /* the programme plays at -12 dBFS */
  /* The converter chosen is the one at work: its delay starts the capture as silence, under
   * 2.5 ms for libsamplerate, 8-19 ms for soxr from 48 kHz. */
  if (converter == SONAVEL_CONVERTER_SOXR) {
    CHECK(recording.leading_silence >= 16 * 8);
  } else {
    CHECK(recording.leading_silence <= 16 * 3);
  }
  {
    const int blocks = recording.blocks;
    sleep_ms(50);
    CHECK(recording.blocks == blocks); /* stopped: nothing more arrives */
  }
  CHECK_RESULT(sonavel_set_callback(capture, NULL, NULL), SONAVEL_OK);
}

/* The default output (the simulated speakers) followed, 48 kHz stereo converted to 16 kHz mono,
 * with a continuous time line and timestamps: positions count every frame from 0 without a gap,
 * times advance with them, and the clock status is readable with a longer record. */
static void check_timeline_on_the_default(sonavel_capture* capture) {
  struct timeline line;
  struct {
    sonavel_clock_status clock;
    unsigned char newer_fields[16];
  } longer;
  sonavel_options options = SONAVEL_OPTIONS_INIT;
  sonavel_clock_status clock = SONAVEL_CLOCK_STATUS_INIT;
  memset(&line, 0, sizeof line);
  line.bytes_per_frame = 2;
  line.rate = 16000;
  options.continuous_timeline = 1;
  options.timestamps = 1;
  CHECK_RESULT(sonavel_init(capture), SONAVEL_OK);
  CHECK_RESULT(sonavel_get_clock_status(capture, &clock), SONAVEL_OK);
  CHECK(clock.measured_seconds == 0.0 && clock.default_device_switches == 0);
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_sample_rate(capture, 16000), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_channels(capture, 1), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_callback_ex(capture, on_timed_block, &line), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_default_device(capture), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_default_device(capture), SONAVEL_DEVICE_ALREADY_SET);
  CHECK_RESULT(sonavel_set_device(capture, 0), SONAVEL_DEVICE_ALREADY_SET);
  CHECK_RESULT(sonavel_set_options(capture, &options), SONAVEL_DEVICE_ALREADY_SET);
  CHECK_RESULT(sonavel_start(capture), SONAVEL_OK);
  wait_for_timed_blocks(&line, 100);
  CHECK_RESULT(sonavel_stop(capture), SONAVEL_OK);

  memset(&longer, 0xA5, sizeof longer);
  longer.clock.size = (uint32_t)sizeof longer;
  CHECK_RESULT(sonavel_get_clock_status(capture, &longer.clock), SONAVEL_OK);
  CHECK(longer.clock.size == sizeof longer);
  CHECK(longer.newer_fields[0] == 0 && longer.newer_fields[15] == 0);
  printf(
      "timeline: %d blocks, %d position errors, %d times not advancing, times within %.2f ms "
      "of the positions; clock %+.1f ppm over %.2f s, %.3f s of silence added, %lu switches\n",
      line.blocks, line.position_errors, line.times_not_advancing,
      (double)line.worst_drift_100ns / 1e4, longer.clock.drift_ppm, longer.clock.measured_seconds,
      longer.clock.silence_added_seconds, (unsigned long)longer.clock.default_device_switches);
  CHECK(line.blocks >= 100);
  CHECK(line.position_errors == 0);
  CHECK(line.times_not_advancing == 0);
  CHECK(line.zero_timestamps == 0);
  CHECK(line.first_time > 0);
  /* With the time line the times keep pace with the positions: within a block or two, whatever
   * the load (they are the device's capture times, not the times of delivery). */
  CHECK(line.worst_drift_100ns < 300000);
  CHECK(longer.clock.measured_seconds > 0.0);
  CHECK(longer.clock.drift_ppm > -1000.0 && longer.clock.drift_ppm < 1000.0);
  CHECK(longer.clock.default_device_switches == 0); /* the default never changed */
  CHECK_RESULT(sonavel_set_callback_ex(capture, NULL, NULL), SONAVEL_OK);
}

/* Without timestamps the extended callback gets 0 for both. */
static void check_no_timestamps_without_the_option(sonavel_capture* capture) {
  struct timeline line;
  memset(&line, 0, sizeof line);
  line.bytes_per_frame = 4;
  line.rate = 48000;
  CHECK_RESULT(sonavel_init(capture), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_callback_ex(capture, on_timed_block, &line), SONAVEL_OK);
  CHECK_RESULT(sonavel_set_device(capture, 0), SONAVEL_OK);
  CHECK_RESULT(sonavel_start(capture), SONAVEL_OK);
  wait_for_timed_blocks(&line, 10);
  CHECK_RESULT(sonavel_stop(capture), SONAVEL_OK);
  CHECK(line.blocks >= 10);
  CHECK(line.first_time == 0 && line.last_time == 0);
  CHECK(line.zero_timestamps == line.blocks - 1);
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
  CHECK_RESULT(sonavel_init(capture), SONAVEL_OK);
  check_options(capture);
  /* Each init starts over: the device and the options can be chosen again. */
  check_capture(capture, SONAVEL_CONVERTER_SINC_FASTEST);
  check_capture(capture, SONAVEL_CONVERTER_SOXR);
  check_timeline_on_the_default(capture);
  check_no_timestamps_without_the_option(capture);
  CHECK_RESULT(sonavel_uninit(capture), SONAVEL_OK);
  CHECK_RESULT(sonavel_start(capture), SONAVEL_NOT_INITIALIZED);
  sonavel_destroy(capture);

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  return 0;
}
