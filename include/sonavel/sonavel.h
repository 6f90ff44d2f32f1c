// Sonavel: loopback capture of what an output device plays, delivered to the host as 10 ms
// blocks of interleaved signed 16-bit little-endian PCM at the rate and channel count it asks for.
//
// This header is the whole public interface: include it and link libsonavel.so.
#ifndef SONAVEL_SONAVEL_H_
#define SONAVEL_SONAVEL_H_

#include <cstdint>
#include <functional>

// On Windows a host imports the class from sonavel.dll; SONAVEL_STATIC marks a host that links
// the library's objects directly.
#if !defined(_WIN32)
#define SONAVEL_EXPORT __attribute__((visibility("default")))
#elif defined(SONAVEL_BUILDING_LIBRARY)
#define SONAVEL_EXPORT __declspec(dllexport)
#elif defined(SONAVEL_STATIC)
#define SONAVEL_EXPORT
#else
#define SONAVEL_EXPORT __declspec(dllimport)
#endif

// Result codes of every SonavelInterface method.
enum CaptureResult : long {
  kCaptureOk = 0,
  kCaptureNotInitialized = 2,          // Init was not called, or the context behind it failed
  kCaptureNoObject = 11,               // the context, module or transport the call needs is missing
  kCaptureDeviceAlreadySet = 12,       // SetLoopbackDevice already called since the last Init
  kCaptureModuleCreateFailed = 15,     // the audio device module could not be created
  kCaptureModuleAddRefFailed = 41,     // the module refused a reference
  kCaptureModuleInitFailed = 0x10000,  // the module's Init or callback registration failed
  kCaptureSetDeviceFailed = 0x10001,   // the loopback device could not be selected
  kCaptureInitLoopbackFailed = 0x10002,  // the loopback stream could not be opened
  kCaptureInvalidArgument = 0x10003,     // a rate or channel count outside the accepted range
  kCaptureStartStopFailed = 0x10008,     // the capture could not be started or stopped
  // Init, or an UnInit that would close the capture, called from inside the object's own data
  // callback: nothing was done.
  kCaptureCalledFromCallback = 0x10005,
  // The object belongs to the process this one was forked from: a child must not use it.
  kCaptureForkedProcess = 0x10006,
};

// How a capture stands (GetLoopbackStatus). A capture that ended by itself keeps its state
// after StopLoopback, which still returns kCaptureOk then.
enum LoopbackState : long {
  kLoopbackIdle = 0,        // not started since the device was selected
  kLoopbackCapturing = 1,   // running
  kLoopbackStopped = 2,     // ended by StopLoopback
  kLoopbackDeviceLost = 3,  // ended by itself: the device was removed or disabled, or the sound
                            // server went away
  kLoopbackFailed = 4,      // ended by itself on another failure of the audio system
  // Ended by itself: the application captured with SetLoopbackApplication stopped playing
  // (its stream ended) and the options say kApplicationEndStops.
  kLoopbackApplicationEnded = 5,
};

struct LoopbackStatus {
  long state;               // a LoopbackState
  long lastPlatformResult;  // the audio system's result that ended the capture, else 0
};

// Counted from the StartLoopback that started the capture; kept after it ends. Frames are at
// the device's own rate.
struct LoopbackCounters {
  uint64_t blocksDelivered;           // calls of the data callback
  uint64_t framesDroppedByDevice;     // lost by the device or the system before the library
                                      // could read them (gaps in the device's position)
  uint64_t framesDroppedHostTooSlow;  // lost while the data callback held the capture thread
                                      // for longer than the audio it was given lasted
};

// Called on the library's capture thread once per delivered block:
// (data, length in bytes, time, position). The result is ignored. data is never null and
// length is above 0. time and position are 0 unless CaptureOptions::timestamps asks for them:
// then time is the capture time of the block's first frame, as the performance counter in
// 100-ns units (QueryPerformanceCounter scaled to 10 MHz; on Linux CLOCK_MONOTONIC in 100 ns),
// and position is the block's first frame counted from the capture's start at the delivered
// rate (0 for the first block; each block's position is the previous one's plus its frames).
//
// Every block is 10 ms: rate / 100 frames (480 at 48 kHz, 441 at 44.1 kHz, 160 at 16 kHz), from
// the first block on, whatever the device's rate. Where rate / 100 is not whole (22050 Hz,
// 11025 Hz, or any rate that is not a multiple of 100) the block sizes alternate (220, 221, 220,
// ... at 22050 Hz) so that block k ends exactly at frame floor((k + 1) * rate / 100). A
// converted capture starts with a few milliseconds of silence, the converter's delay, so that
// its first block is already whole.
//
// Channels: mono from a stereo (or wider) device is the mean of the device's channels, never
// clipped; stereo from a mono device carries the mono signal on both channels; stereo from a
// device with more than two channels carries its first two. This holds with and without rate
// conversion.
using LoopbackDataCallback = std::function<long(char*, int, int64_t, int64_t)>;

// The sample-rate converters a capture can use when the host asks for a rate the device does
// not deliver.
enum CaptureConverter : int32_t {
  // libsamplerate's fastest band-limited sinc converter (80 % of the band kept): the default.
  kConverterSincFastest = 0,
  // libsoxr at its high quality (20 bits, 91 % of the band kept): about 20 times cheaper per
  // block, but its output comes in bursts, so the capture starts with more silence: 8-19 ms
  // between 48 or 44.1 kHz and 16, 22.05, 44.1 or 48 kHz, 34 ms to 11025 Hz, 70-90 ms to or
  // from 8 kHz, more still at the lowest rates (libsamplerate: 0.5-2.5 ms).
  kConverterSoxr = 1,
};

// What a capture of one application (SetLoopbackApplication) does when the application's stream
// ends (it stopped playing, or quit).
enum ApplicationEndAction : int32_t {
  // The capture ends by itself: GetLoopbackStatus reports kLoopbackApplicationEnded, no block
  // arrives any more. The default.
  kApplicationEndStops = 0,
  // The capture goes on but delivers nothing (silence, with continuousTimeline) until the same
  // application (the same process id and name) plays again, and then captures its new stream,
  // to the same callback.
  kApplicationEndPauses = 1,
};

// Options of a capture, set with SetCaptureOptions. A default-constructed record asks for what
// a capture does without it. Every field's default is zero, and later versions of the library
// only append fields: size tells the library which fields the host's header knew.
struct CaptureOptions {
  uint32_t size = sizeof(CaptureOptions);  // leave as it is
  CaptureConverter converter = kConverterSincFastest;

  // ---- Time line and timestamps (0 or 1) ----
  // 1: a continuous time line. An output device sends nothing while nothing plays; with this
  // the capture delivers silent blocks for that time (and for frames the device lost), paced
  // by the device's clock, so that the delivered frames keep the device's time from the start
  // of the capture on, whatever the silences: a sound played t seconds after the start lies t
  // seconds into the capture (within one block). Silence is added once it is a device period
  // or two old (about 20 ms), so blocks keep coming while the device is silent.
  // 0: only what the device sends is delivered.
  int32_t continuousTimeline = 0;
  // 1: the data callback's time and position arguments carry each block's capture time and
  // position (see LoopbackDataCallback); 0: both are 0.
  int32_t timestamps = 0;

  // ---- One application's sound (SetLoopbackApplication) ----
  ApplicationEndAction applicationEnd = kApplicationEndStops;

  // ---- Latency ----
  // The capture's latency in milliseconds, at most kLongestCaptureLatencyMs: how long a block
  // may take from the device to the callback, roughly. 0 (the default) is one device period
  // (10 ms on most systems; blocks then arrive within about 15 ms of being played); shorter
  // values are raised to one device period. A longer latency wakes the library and the sound
  // server less often (about twice per latency instead of 200 times a second), which costs
  // less CPU: blocks then come in bursts, each 10 ms long as always.
  uint32_t latencyMs = 0;
};

// The capture's clock (GetLoopbackClockStatus): counted from the StartLoopback that started
// the capture, kept after it ends.
struct LoopbackClockStatus {
  uint32_t size = sizeof(LoopbackClockStatus);  // leave as it is
  // The device's clock against the system's (the performance counter), in parts per million:
  // positive when the device delivers more frames per second than its nominal rate. A host that
  // mixes devices resamples by this much. Measured over the sound the device sent, fitted over
  // runs of data without gaps, so silences and losses do not disturb it; steadier the longer
  // the capture (a few ppm after a minute on a steady clock).
  double driftPpm = 0.0;
  // Seconds of sound the figure was measured over; 0: not measured (nothing played yet).
  double measuredSeconds = 0.0;
  // Seconds of silence the continuous time line added where the device sent nothing.
  double silenceAddedSeconds = 0.0;
  // A capture that follows the default output device (SetLoopbackDefaultDevice): the times it
  // moved to a new device. The other figures are the current device's: they start again with
  // each move (a new device has its own clock).
  uint64_t defaultDeviceSwitches = 0;
};

constexpr uint32_t kLongestCaptureLatencyMs = 500;

class CaptureContext;

// Threads: the methods may be called from several threads at once; the calls on one object (and
// on its copies) take effect one at a time. Inside the data callback, on the library's capture
// thread, StopLoopback returns kCaptureStartStopFailed (the capture ends after the current
// block; call StopLoopback again from another thread to finish), Init returns
// kCaptureCalledFromCallback, and so does an UnInit that would drop the last share of the
// capture; RegisterDataCallBackFun and the queries work. Never destroy the object inside its own
// callback: the capture then ends, but what it holds cannot be released.
//
// fork(): a child process must not use the objects of its parent. Their methods return
// kCaptureForkedProcess there at once (UnInit and the destructor just forget the parent's
// capture); use new objects, preferably after exec.
//
// No method throws. Should the library run out of memory or meet another exception inside a
// method, the method returns kCaptureModuleCreateFailed (Init), kCaptureStartStopFailed
// (StartLoopback, StopLoopback), kCaptureSetDeviceFailed (SetLoopbackDevice) or
// kCaptureNoObject (the others).
class SONAVEL_EXPORT SonavelInterface {
 public:
  SonavelInterface();
  // Runs UnInit.
  ~SonavelInterface();
  // Copies share the other object's context: both refer to one capture, which lives until the last
  // of them is uninitialised or destroyed.
  SonavelInterface(const SonavelInterface& other);
  SonavelInterface& operator=(const SonavelInterface& other);

  // Creates the capture context and opens the audio system. Runs UnInit first.
  long Init();
  // Drops this object's context. When no copy shares it any more, a running capture is stopped
  // and the device closed; no callback arrives after that UnInit returns. kCaptureOk (or
  // kCaptureCalledFromCallback, see above).
  long UnInit();

  long StartLoopback();
  long StopLoopback();
  // Selects the index-th output device and opens its loopback stream; once per Init. Where the
  // system offers no Core Audio the library falls back to the waveform device, which has no
  // loopback stream: there the call fails with kCaptureSetDeviceFailed rather than start a
  // capture that would never deliver.
  long SetLoopbackDevice(int index);
  // Instead of SetLoopbackDevice: selects the system's default output device as a role, not as
  // a device, and opens its loopback stream; once per Init. While the capture runs, it follows
  // the default: when the user picks another default output (within about 200 ms), or the
  // followed device disappears, the capture moves to the new default by itself and goes on
  // delivering to the same callback, in the same format (converted if the new device's
  // differs). Each move is counted (LoopbackClockStatus::defaultDeviceSwitches) and traced.
  // Without any output device the capture waits for one (delivering silence with a continuous
  // time line, which stays continuous across moves). kCaptureSetDeviceFailed when there is no
  // default device or the audio system cannot follow one.
  long SetLoopbackDefaultDevice();
  // Number of output (loopback) devices; -1 when the audio system could not count them, 0 with
  // the waveform device (no loopback stream).
  long GetLoopbackDeviceNum(int& count);
  // Friendly name and id of the index-th output device into two caller buffers of 128 bytes,
  // as zero-terminated UTF-8.
  long LoopbackDeviceName(int index, char* const name, char* const guid);

  // 0 (as the device delivers), 1 or 2; anything else gives kCaptureInvalidArgument and
  // changes nothing. Set before StartLoopback.
  long SetLoopBackChannels(int channels);
  long GetLoopBackChannels(int& channels);
  // 0 (as the device delivers) or 1000..384000 Hz; anything else gives
  // kCaptureInvalidArgument and changes nothing. Set before StartLoopback.
  long SetLoopBackSampleRate(int rate);
  long GetLoopBackSampleRate(int& rate);
  // Always 16.
  long GetLoopBackSampleDepth(int& bits);
  // Replaces the data callback; an empty function stops delivery. Also while a capture runs,
  // from any thread or from inside the callback itself: once it returns, the old callback is
  // never entered again and what it uses may be destroyed (a callback replaced from inside
  // itself finishes its current call first).
  long RegisterDataCallBackFun(LoopbackDataCallback callback);

  // Sets the capture's options; call it before SetLoopbackDevice or SetLoopbackApplication
  // (afterwards it returns kCaptureDeviceAlreadySet and changes nothing). Without it a capture
  // uses the defaults of CaptureOptions. kCaptureInvalidArgument, changing nothing, for an
  // unknown converter or applicationEnd, a flag other than 0 or 1, a continuous time line on a
  // device that cannot keep one, a latency above kLongestCaptureLatencyMs, a size smaller than
  // the first version's record or above 4096, or a record from a newer header that sets a field
  // this library does not know.
  long SetCaptureOptions(const CaptureOptions& options);

  // Capture status and loss counters. They can be read at any time, also from the callback.
  long GetLoopbackStatus(LoopbackStatus& status);
  long GetLoopbackCounters(LoopbackCounters& counters);
  // The capture's clock drift and time line; size as the host's header set it (fields beyond
  // it are not written). kCaptureInvalidArgument for a size below the first field's end or
  // above 4096.
  long GetLoopbackClockStatus(LoopbackClockStatus& clock);

  // The system's default output device: the one applications play to (on PulseAudio and
  // PipeWire the default sink), which is not always index 0. Sets index to its index for
  // SetLoopbackDevice and LoopbackDeviceName, or to -1 when there is no default output device
  // among them; returns kCaptureOk, kCaptureNotInitialized, kCaptureNoObject or (in a forked
  // child) kCaptureForkedProcess. The device list is read anew, so a default changed since Init
  // is seen.
  long GetDefaultLoopbackDevice(int& index);

  // ---- One application's sound ---------------------------------------------------------------
  // Instead of an output device's whole mix, what one application plays on it, with the same
  // callback, formats and options (PulseAudio and PipeWire: the server monitors that one
  // playback stream; the simulated engine: its players of an application). An application
  // that plays several streams is listed once per stream.
  //
  // Reads the list of the applications playing now, which the two calls below use: count is
  // their number (0 when none plays, or when the audio system cannot tell them apart), -1 when
  // the list could not be read. kCaptureOk, kCaptureNotInitialized, kCaptureNoObject.
  long GetLoopbackApplicationNum(int& count);
  // The index-th application of that list: its name (UTF-8, zero-terminated, into a caller
  // buffer of 128 bytes; empty when it gave none), its process id (0 when it gave none), and
  // the output device it plays on: its index (as for SetLoopbackDevice, when the list was read)
  // and its id (128 bytes, as LoopbackDeviceName's guid; may be null). kCaptureInvalidArgument
  // for a null name or an index outside the list.
  long LoopbackApplicationName(int index, char* const name, uint32_t& processId, int& deviceIndex,
                               char* const deviceGuid);
  // Selects the index-th application of that list and opens a loopback stream of it: in place
  // of SetLoopbackDevice, once per Init (kCaptureDeviceAlreadySet after any device choice).
  // kCaptureSetDeviceFailed for an index outside the list, kCaptureInitLoopbackFailed when the
  // stream cannot be opened (also when the application stopped playing since the list was
  // read). What happens when it stops playing later: CaptureOptions::applicationEnd.
  long SetLoopbackApplication(int index);

 private:
  friend struct SonavelInterfaceAccess;

  CaptureContext* context;
  bool initialized;
  bool deviceSet;
};

#endif  // SONAVEL_SONAVEL_H_
