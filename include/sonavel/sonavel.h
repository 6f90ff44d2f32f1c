// Sonavel: loopback capture of what an output device plays, delivered to the host as 10 ms
// blocks of interleaved signed 16-bit little-endian PCM at the rate and channel count it asks for.
//
// This header is the whole public interface: include it and link libsonavel.so.
#ifndef SONAVEL_SONAVEL_H_
#define SONAVEL_SONAVEL_H_

#include <cstdint>
#include <functional>

#if defined(SONAVEL_BUILDING_LIBRARY) || !defined(_WIN32)
#define SONAVEL_EXPORT __attribute__((visibility("default")))
#else
#define SONAVEL_EXPORT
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
// (data, length in bytes, 0, 0). The result is ignored. data is never null and length is
// above 0.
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

// Options of a capture, set with SetCaptureOptions. A default-constructed record asks for what
// a capture does without it. Every field's default is zero, and later versions of the library
// only append fields: size tells the library which fields the host's header knew.
struct CaptureOptions {
  uint32_t size = sizeof(CaptureOptions);  // leave as it is
  CaptureConverter converter = kConverterSincFastest;
  // The capture's latency in milliseconds, at most kLongestCaptureLatencyMs: how long a block
  // may take from the device to the callback, roughly. 0 (the default) is one device period
  // (10 ms on most systems; blocks then arrive within about 15 ms of being played); shorter
  // values are raised to one device period. A longer latency wakes the library and the sound
  // server less often (about twice per latency instead of 200 times a second), which costs
  // less CPU: blocks then come in bursts, each 10 ms long as always.
  uint32_t latencyMs = 0;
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
  // Selects the index-th output device and opens its loopback stream; once per Init.
  long SetLoopbackDevice(int index);
  // Number of output (loopback) devices; -1 when the audio system could not count them.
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

  // Sets the capture's options; call it before SetLoopbackDevice (afterwards it returns
  // kCaptureDeviceAlreadySet and changes nothing). Without it a capture uses the defaults of
  // CaptureOptions. kCaptureInvalidArgument, changing nothing, for an unknown converter, a
  // latency above kLongestCaptureLatencyMs, a size smaller than the first version's record or
  // above 4096, or a record from a newer header that sets a field this library does not know.
  long SetCaptureOptions(const CaptureOptions& options);

  // Capture status and loss counters. They can be read at any time, also from the callback.
  long GetLoopbackStatus(LoopbackStatus& status);
  long GetLoopbackCounters(LoopbackCounters& counters);

 private:
  friend struct SonavelInterfaceAccess;

  CaptureContext* context;
  bool initialized;
  bool deviceSet;
};

#endif  // SONAVEL_SONAVEL_H_
