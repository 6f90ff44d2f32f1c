// The C interface: a handle that owns one SonavelInterface, and one function per method. Every
// function goes through Call(), which checks the handle and turns anything thrown into a result
// code, so that a new facade method needs one line here.
#include "sonavel/sonavel_c.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "sonavel/sonavel.h"

#ifndef SONAVEL_VERSION
// Used when the build defines no version, so that sonavel_version still has a string to return.
#define SONAVEL_VERSION "unknown"
#endif

// The facade is held by value, so it is constructed and destroyed together with the handle, and a
// non-null handle from sonavel_create always has one.
struct sonavel_capture {
  SonavelInterface facade;
};

namespace {

// Call() hands the facade's result to the C caller unconverted, so the two sets of codes must
// agree number by number. A mismatch stops the build here instead of reaching callers as a wrong
// code.
static_assert(SONAVEL_OK == kCaptureOk, "C and C++ result codes differ");
// latency_ms is passed on without scaling or clamping, so both headers have to state the same
// limit.
static_assert(SONAVEL_LONGEST_LATENCY_MS == kLongestCaptureLatencyMs,
              "C and C++ latency limits differ");
static_assert(SONAVEL_NOT_INITIALIZED == kCaptureNotInitialized, "C and C++ result codes differ");
static_assert(SONAVEL_NO_OBJECT == kCaptureNoObject, "C and C++ result codes differ");
static_assert(SONAVEL_DEVICE_ALREADY_SET == kCaptureDeviceAlreadySet,
              "C and C++ result codes differ");
static_assert(SONAVEL_MODULE_CREATE_FAILED == kCaptureModuleCreateFailed,
              "C and C++ result codes differ");
static_assert(SONAVEL_MODULE_ADDREF_FAILED == kCaptureModuleAddRefFailed,
              "C and C++ result codes differ");
static_assert(SONAVEL_MODULE_INIT_FAILED == kCaptureModuleInitFailed,
              "C and C++ result codes differ");
static_assert(SONAVEL_SET_DEVICE_FAILED == kCaptureSetDeviceFailed,
              "C and C++ result codes differ");
static_assert(SONAVEL_INIT_LOOPBACK_FAILED == kCaptureInitLoopbackFailed,
              "C and C++ result codes differ");
static_assert(SONAVEL_INVALID_ARGUMENT == kCaptureInvalidArgument, "C and C++ result codes differ");
static_assert(SONAVEL_START_STOP_FAILED == kCaptureStartStopFailed,
              "C and C++ result codes differ");
static_assert(SONAVEL_CALLED_FROM_CALLBACK == kCaptureCalledFromCallback,
              "C and C++ result codes differ");
static_assert(SONAVEL_FORKED_PROCESS == kCaptureForkedProcess, "C and C++ result codes differ");
// LoopbackDeviceName takes bare pointers with no length. The local arrays in sonavel_device_name
// get their size from this constant, so it has to stay equal to what the facade expects.
static_assert(SONAVEL_DEVICE_TEXT_SIZE == 128, "the facade's name buffers are 128 bytes");
// sonavel_set_options casts application_end straight to the C++ enum with no mapping table, which
// is right only while these values are equal. The converter field depends on the next assertion in
// the same way.
static_assert(SONAVEL_APPLICATION_END_STOPS == kApplicationEndStops &&
                  SONAVEL_APPLICATION_END_PAUSES == kApplicationEndPauses,
              "C and C++ application end actions differ");
static_assert(SONAVEL_CONVERTER_SINC_FASTEST == kConverterSincFastest &&
                  SONAVEL_CONVERTER_SOXR == kConverterSoxr,
              "C and C++ converters differ");
// sonavel_get_status copies the state as it is, so a state added to the C++ side needs its C twin
// and a line here.
static_assert(SONAVEL_STATE_IDLE == kLoopbackIdle &&
                  SONAVEL_STATE_CAPTURING == kLoopbackCapturing &&
                  SONAVEL_STATE_STOPPED == kLoopbackStopped &&
                  SONAVEL_STATE_DEVICE_LOST == kLoopbackDeviceLost &&
                  SONAVEL_STATE_FAILED == kLoopbackFailed &&
                  SONAVEL_STATE_APPLICATION_ENDED == kLoopbackApplicationEnded,
              "C and C++ capture states differ");

// The records as the first version of this header defined them: a caller's size may not be
// smaller. Later versions append fields and keep these.
constexpr size_t kFirstOptionsSize = offsetof(sonavel_options, converter) + sizeof(int32_t);
// Measured to the end of the last field of the first version, not with sizeof, so that fields
// appended later do not raise the minimum and shut out callers built earlier.
constexpr size_t kFirstStatusSize = offsetof(sonavel_status, last_platform_result) + sizeof(long);
constexpr size_t kFirstCountersSize =
    offsetof(sonavel_counters, frames_dropped_host_too_slow) + sizeof(uint64_t);
constexpr size_t kFirstClockStatusSize =
    offsetof(sonavel_clock_status, default_device_switches) + sizeof(uint64_t);
// Far beyond any record this interface will grow to: a size this large is not a record size.
constexpr size_t kLargestPlausibleSize = 4096;

// The lower bound also protects FillRecord, whose subtraction of the size field would wrap around
// for a size below four. The upper bound catches many values left in a size field that the caller
// never set.
bool PlausibleSize(uint32_t size, size_t firstVersionSize) {
  return size >= firstVersionSize && size <= kLargestPlausibleSize;
}

// Copies the library's record into the caller's, which is `size` bytes long: the fields that fit,
// and zeroes for the caller's fields this library does not know.
template <typename Record>
void FillRecord(const Record& filled, void* destination, uint32_t size) {
  // Works on bytes because the caller's record may be shorter than Record, so it must not be
  // written as a whole Record.
  auto* bytes = static_cast<unsigned char*>(destination);
  // With a 32-byte Record, a caller's size of 24 copies bytes 4 to 23 and touches nothing beyond
  // them. A size of 40 copies bytes 4 to 31 and zeroes bytes 32 to 39. The size must already have
  // passed PlausibleSize.
  const size_t known = size < sizeof(Record) ? size : sizeof(Record);
  // The size field stays as the caller set it.
  std::memcpy(bytes + sizeof(uint32_t),
              reinterpret_cast<const unsigned char*>(&filled) + sizeof(uint32_t),
              known - sizeof(uint32_t));
  if (size > sizeof(Record)) {
    std::memset(bytes + sizeof(Record), 0, size - sizeof(Record));
  }
}

// Runs work(facade) for a valid handle; SONAVEL_NO_OBJECT for a null one or when work throws
// (the facade itself catches everything; this is the last guard of the C boundary).
template <typename Work>
long Call(sonavel_capture* capture, Work work) noexcept {
  // Tested before work runs, so the lambdas may dereference their captured pointers without
  // repeating the handle check.
  if (capture == nullptr) {
    return SONAVEL_NO_OBJECT;
  }
  // An exception must not unwind into a C caller. As the function is noexcept, one that escaped
  // this block would end the process.
  try {
    return work(capture->facade);
  } catch (...) {
    return SONAVEL_NO_OBJECT;
  }
}

// An int out-parameter of the facade: SONAVEL_INVALID_ARGUMENT for a null pointer.
template <typename Getter>
long GetInt(sonavel_capture* capture, int* value, Getter getter) noexcept {
  // A null handle is let through on purpose: Call then reports SONAVEL_NO_OBJECT, which takes
  // precedence over a bad argument. The value is not dereferenced on that path because the lambda
  // never runs.
  if (capture != nullptr && value == nullptr) {
    return SONAVEL_INVALID_ARGUMENT;
  }
  return Call(capture, [&](SonavelInterface& facade) { return getter(facade, *value); });
}

}  // namespace

extern "C" {

// Gives null when the memory cannot be allocated. Passing that null on to a function that uses
// Call yields SONAVEL_NO_OBJECT, so a host may also notice the failure at sonavel_init.
sonavel_capture* sonavel_create(void) {
  return new (std::nothrow) sonavel_capture();
}

// Null is accepted, since deleting a null pointer does nothing. Any other handle is dangling
// afterwards and must not be used again, not even for a second destroy.
void sonavel_destroy(sonavel_capture* capture) {
  delete capture;  // ~SonavelInterface runs UnInit and throws nothing
}

long sonavel_init(sonavel_capture* capture) {
  return Call(capture, [](SonavelInterface& facade) { return facade.Init(); });
}

long sonavel_uninit(sonavel_capture* capture) {
  return Call(capture, [](SonavelInterface& facade) { return facade.UnInit(); });
}

long sonavel_device_count(sonavel_capture* capture, int* count) {
  // out refers to the caller's own int, so the facade writes there directly and no copy is made on
  // the way back.
  return GetInt(capture, count, [](SonavelInterface& facade, int& out) {
    return facade.GetLoopbackDeviceNum(out);
  });
}

long sonavel_default_device(sonavel_capture* capture, int* index) {
  return GetInt(capture, index, [](SonavelInterface& facade, int& out) {
    return facade.GetDefaultLoopbackDevice(out);
  });
}

// Either buffer may be null if that text is not wanted. One that is given must hold the full
// SONAVEL_DEVICE_TEXT_SIZE bytes, however short the name, because the whole array is copied.
long sonavel_device_name(sonavel_capture* capture, int index, char* name, char* id) {
  // The facade leaves the buffers alone for an index out of range: they read "" then.
  if (capture != nullptr) {
    // Cleared before the call as well, because a throw inside the facade skips the copies below
    // and would leave the caller's old text in place.
    if (name != nullptr) {
      name[0] = '\0';
    }
    if (id != nullptr) {
      id[0] = '\0';
    }
  }
  return Call(capture, [&](SonavelInterface& facade) {
    // Local arrays give the facade two valid pointers even when the caller passed null. They start
    // zeroed, so a call that writes nothing still copies out empty strings.
    char nameText[SONAVEL_DEVICE_TEXT_SIZE] = {};
    char idText[SONAVEL_DEVICE_TEXT_SIZE] = {};
    const long result = facade.LoopbackDeviceName(index, nameText, idText);
    if (name != nullptr) {
      std::memcpy(name, nameText, sizeof nameText);
    }
    if (id != nullptr) {
      std::memcpy(id, idText, sizeof idText);
    }
    return result;
  });
}

long sonavel_set_device(sonavel_capture* capture, int index) {
  return Call(capture,
              [index](SonavelInterface& facade) { return facade.SetLoopbackDevice(index); });
}

long sonavel_set_default_device(sonavel_capture* capture) {
  return Call(capture, [](SonavelInterface& facade) { return facade.SetLoopbackDefaultDevice(); });
}

long sonavel_application_count(sonavel_capture* capture, int* count) {
  return GetInt(capture, count, [](SonavelInterface& facade, int& out) {
    return facade.GetLoopbackApplicationNum(out);
  });
}

long sonavel_application_name(sonavel_capture* capture, int index, char* name, uint32_t* process_id,
                              int* device_index, char* device_id) {
  // These three are required: the numbers are bound to references below, and name goes to the
  // facade without a local buffer in between. device_id is not checked here and is passed on as
  // given.
  if (capture != nullptr && (name == nullptr || process_id == nullptr || device_index == nullptr)) {
    return SONAVEL_INVALID_ARGUMENT;
  }
  return Call(capture, [&](SonavelInterface& facade) {
    return facade.LoopbackApplicationName(index, name, *process_id, *device_index, device_id);
  });
}

long sonavel_set_application(sonavel_capture* capture, int index) {
  return Call(capture,
              [index](SonavelInterface& facade) { return facade.SetLoopbackApplication(index); });
}

long sonavel_set_sample_rate(sonavel_capture* capture, int rate) {
  return Call(capture,
              [rate](SonavelInterface& facade) { return facade.SetLoopBackSampleRate(rate); });
}

long sonavel_get_sample_rate(sonavel_capture* capture, int* rate) {
  return GetInt(capture, rate, [](SonavelInterface& facade, int& out) {
    return facade.GetLoopBackSampleRate(out);
  });
}

long sonavel_set_channels(sonavel_capture* capture, int channels) {
  return Call(capture, [channels](SonavelInterface& facade) {
    return facade.SetLoopBackChannels(channels);
  });
}

long sonavel_get_channels(sonavel_capture* capture, int* channels) {
  return GetInt(capture, channels,
                [](SonavelInterface& facade, int& out) { return facade.GetLoopBackChannels(out); });
}

long sonavel_get_sample_depth(sonavel_capture* capture, int* bits) {
  return GetInt(capture, bits, [](SonavelInterface& facade, int& out) {
    return facade.GetLoopBackSampleDepth(out);
  });
}

long sonavel_set_callback(sonavel_capture* capture, sonavel_data_callback callback,
                          void* user_data) {
  return Call(capture, [&](SonavelInterface& facade) {
    // Wrapping a null pointer in the lambda would register a callback that jumps to null at the
    // first block, so a default-constructed one is registered instead.
    if (callback == nullptr) {
      return facade.RegisterDataCallBackFun(LoopbackDataCallback());
    }
    return facade.RegisterDataCallBackFun(
        [callback, user_data](char* data, int length, int64_t, int64_t) -> long {
          callback(data, length, user_data);
          // The C callback's result is not used, so the facade is told 0 for every block.
          return 0;
        });
  });
}

long sonavel_set_callback_ex(sonavel_capture* capture, sonavel_data_callback_ex callback,
                             void* user_data) {
  return Call(capture, [&](SonavelInterface& facade) {
    if (callback == nullptr) {
      return facade.RegisterDataCallBackFun(LoopbackDataCallback());
    }
    // Registered through the same facade method as the plain callback. The data pointer is handed
    // on without a copy.
    return facade.RegisterDataCallBackFun(
        [callback, user_data](char* data, int length, int64_t time, int64_t position) -> long {
          callback(data, length, time, position, user_data);
          return 0;
        });
  });
}

long sonavel_set_options(sonavel_capture* capture, const sonavel_options* options) {
  // Must come before the lambda, which reads options->size at once.
  if (capture != nullptr && options == nullptr) {
    return SONAVEL_INVALID_ARGUMENT;
  }
  return Call(capture, [options](SonavelInterface& facade) -> long {
    // Read once into a local, so the range check, the scan and the copy all work with the same
    // number.
    const uint32_t size = options->size;
    if (!PlausibleSize(size, kFirstOptionsSize)) {
      return SONAVEL_INVALID_ARGUMENT;
    }
    // A caller built against a newer header may set fields this library does not know: refused,
    // so that no option it asked for is silently ignored.
    const auto* bytes = reinterpret_cast<const unsigned char*>(options);
    // Runs only when the caller's record is longer than ours: with 24 known bytes and a size of 32
    // it looks at bytes 24 to 31. Zeroes there pass, as zero means the default.
    for (size_t i = sizeof(sonavel_options); i < size; ++i) {
      if (bytes[i] != 0) {
        return SONAVEL_INVALID_ARGUMENT;
      }
    }
    // The fields the caller's record holds; an older, shorter one leaves the rest at their
    // defaults (zero).
    sonavel_options known;
    std::memset(&known, 0, sizeof known);
    // The smaller of the two sizes keeps the copy from reading past a short caller's record or
    // writing past known.
    std::memcpy(&known, options, size < sizeof known ? size : sizeof known);
    CaptureOptions translated;
    // The cast checks no range, so a number outside the enum travels on to SetCaptureOptions,
    // whose result is returned.
    translated.converter = static_cast<CaptureConverter>(known.converter);
    translated.continuousTimeline = known.continuous_timeline;
    translated.timestamps = known.timestamps;
    translated.applicationEnd = static_cast<ApplicationEndAction>(known.application_end);
    translated.latencyMs = known.latency_ms;
    return facade.SetCaptureOptions(translated);
  });
}

long sonavel_get_status(sonavel_capture* capture, sonavel_status* status) {
  // The order matters: size is read only once status is known not to be null. The caller has to
  // fill in size before the call, since it is an input here.
  if (capture != nullptr && (status == nullptr || !PlausibleSize(status->size, kFirstStatusSize))) {
    return SONAVEL_INVALID_ARGUMENT;
  }
  return Call(capture, [status](SonavelInterface& facade) {
    LoopbackStatus read = {};
    const long result = facade.GetLoopbackStatus(read);
    // On failure the caller's record keeps its earlier contents, so the result must be checked
    // before the fields are read.
    if (result == kCaptureOk) {
      sonavel_status filled;
      std::memset(&filled, 0, sizeof filled);  // padding too: the caller gets no stale bytes
      // Describes the local record only: FillRecord skips this field, and the caller's size stays
      // as it was set.
      filled.size = sizeof filled;
      filled.state = read.state;
      filled.last_platform_result = read.lastPlatformResult;
      FillRecord(filled, status, status->size);
    }
    return result;
  });
}

long sonavel_get_counters(sonavel_capture* capture, sonavel_counters* counters) {
  // Same protocol as sonavel_get_status: size is set by the caller, a null handle falls through to
  // Call, and a record ending at frames_dropped_host_too_slow is still accepted.
  if (capture != nullptr &&
      (counters == nullptr || !PlausibleSize(counters->size, kFirstCountersSize))) {
    return SONAVEL_INVALID_ARGUMENT;
  }
  return Call(capture, [counters](SonavelInterface& facade) {
    LoopbackCounters read = {};
    const long result = facade.GetLoopbackCounters(read);
    if (result == kCaptureOk) {
      sonavel_counters filled;
      // Clears padding along with the fields, because FillRecord copies raw bytes. A field added
      // to the record but not assigned below would read as zero.
      std::memset(&filled, 0, sizeof filled);
      filled.size = sizeof filled;
      filled.blocks_delivered = read.blocksDelivered;
      filled.frames_dropped_by_device = read.framesDroppedByDevice;
      filled.frames_dropped_host_too_slow = read.framesDroppedHostTooSlow;
      FillRecord(filled, counters, counters->size);
    }
    return result;
  });
}

long sonavel_get_clock_status(sonavel_capture* capture, sonavel_clock_status* clock) {
  if (capture != nullptr &&
      (clock == nullptr || !PlausibleSize(clock->size, kFirstClockStatusSize))) {
    return SONAVEL_INVALID_ARGUMENT;
  }
  return Call(capture, [clock](SonavelInterface& facade) {
    LoopbackClockStatus read;
    const long result = facade.GetLoopbackClockStatus(read);
    if (result == kCaptureOk) {
      sonavel_clock_status filled;
      std::memset(&filled, 0, sizeof filled);
      filled.size = sizeof filled;
      filled.drift_ppm = read.driftPpm;
      filled.measured_seconds = read.measuredSeconds;
      filled.silence_added_seconds = read.silenceAddedSeconds;
      filled.default_device_switches = read.defaultDeviceSwitches;
      // Takes the caller's size, not sizeof filled, as the limit for writing. Using our own size
      // would overrun a record built from an older header.
      FillRecord(filled, clock, clock->size);
    }
    return result;
  });
}

long sonavel_start(sonavel_capture* capture) {
  return Call(capture, [](SonavelInterface& facade) { return facade.StartLoopback(); });
}

// Stopping can wait for the thread that runs the data callback, so a host should not hold a lock
// here that its callback also takes.
long sonavel_stop(sonavel_capture* capture) {
  return Call(capture, [](SonavelInterface& facade) { return facade.StopLoopback(); });
}

// Needs no handle and never returns null: a number without a case gets the default text. The
// strings are literals, so the caller must not free them. A new result code needs a case here
// besides its assertion above, and two codes with equal values would not compile as case labels.
const char* sonavel_result_name(long result) {
  switch (result) {
    case SONAVEL_OK:
      return "kCaptureOk";
    case SONAVEL_NOT_INITIALIZED:
      return "kCaptureNotInitialized";
    case SONAVEL_NO_OBJECT:
      return "kCaptureNoObject";
    case SONAVEL_DEVICE_ALREADY_SET:
      return "kCaptureDeviceAlreadySet";
    case SONAVEL_MODULE_CREATE_FAILED:
      return "kCaptureModuleCreateFailed";
    case SONAVEL_MODULE_ADDREF_FAILED:
      return "kCaptureModuleAddRefFailed";
    case SONAVEL_MODULE_INIT_FAILED:
      return "kCaptureModuleInitFailed";
    case SONAVEL_SET_DEVICE_FAILED:
      return "kCaptureSetDeviceFailed";
    case SONAVEL_INIT_LOOPBACK_FAILED:
      return "kCaptureInitLoopbackFailed";
    case SONAVEL_INVALID_ARGUMENT:
      return "kCaptureInvalidArgument";
    case SONAVEL_START_STOP_FAILED:
      return "kCaptureStartStopFailed";
    case SONAVEL_CALLED_FROM_CALLBACK:
      return "kCaptureCalledFromCallback";
    case SONAVEL_FORKED_PROCESS:
      return "kCaptureForkedProcess";
    default:
      return "unknown result";
  }
}

// Points to a string literal that stays valid for as long as the library is loaded, and is not to
// be freed.
const char* sonavel_version(void) {
  return SONAVEL_VERSION;
}

}  // extern "C"
