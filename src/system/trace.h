// The library's diagnostic trace: one entry point, a level filter and the process-wide,
// reference-counted trace instance. Nothing is written unless CreateTraceInstance was called.
#ifndef SONAVEL_SYSTEM_TRACE_H_
#define SONAVEL_SYSTEM_TRACE_H_

#include <cstdint>

namespace sonavel {

enum TraceLevel : uint32_t {
  kTraceNone = 0,
  kTraceStateInfo = 0x0001,   // "STATEINFO ; "
  kTraceWarning = 0x0002,     // "WARNING   ; "
  kTraceError = 0x0004,       // "ERROR     ; "
  kTraceCritical = 0x0008,    // "CRITICAL  ; "
  kTraceApiCall = 0x0010,     // "APICALL   ; "
  kTraceModuleCall = 0x0020,  // "MODULECALL; "
  kTraceMemory = 0x0100,      // "MEMORY    ; "
  kTraceTimer = 0x0200,       // "TIMER     ; "
  kTraceStream = 0x0400,      // "STREAM    ; "
  kTraceDebug = 0x0800,       // "DEBUG     ; "
  kTraceInfo = 0x1000,        // "DEBUGINFO ; "
  kTraceTerseInfo = 0x2000,   // twelve blanks
  kTraceDefault = 0x00FF,
  kTraceAll = 0xFFFF,
};

enum TraceModule : uint32_t {
  kTraceUndefined = 0,
  kTraceVoice = 1,
  kTraceVideo = 2,
  kTraceUtility = 3,
  kTraceRtpRtcp = 4,
  kTraceTransport = 5,
  kTraceSrtp = 6,
  kTraceAudioCoding = 7,
  kTraceAudioMixerServer = 8,
  kTraceAudioMixerClient = 9,
  kTraceFile = 10,
  kTraceAudioProcessing = 11,
  kTraceVideoCoding = 16,
  kTraceVideoMixer = 17,
  kTraceAudioDevice = 18,
  kTraceVideoRenderer = 20,
  kTraceVideoCapture = 21,
  kTraceVideoProcessing = 22,
};

constexpr int kTraceMaxMessageSize = 384;

// Formats the message (printf style, at most 383 characters) and queues it with the trace
// instance, if one exists and the level passes the filter. Safe from any thread.
void TraceMessage(TraceLevel level, TraceModule module, int32_t id, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Receives each written line on the trace writer's thread.
class TraceCallback {
 public:
  virtual void OnTraceLine(TraceLevel level, const char* text, int length) = 0;

 protected:
  virtual ~TraceCallback() = default;
};

class TraceImpl;

// Process-wide instance management (reference counted).
TraceImpl* CreateTraceInstance();
TraceImpl* GetTraceInstance();
void ReleaseTraceInstance();

int32_t SetTraceLevelFilter(uint32_t filter);
int32_t GetTraceLevelFilter(uint32_t& filter);

// Writer configuration; -1 when no instance exists.
int32_t SetTraceFile(const char* fileName, bool addFileCounter);
int32_t GetTraceFileName(char fileName[1024]);
int32_t SetTraceCallback(TraceCallback* callback);

}  // namespace sonavel

#endif  // SONAVEL_SYSTEM_TRACE_H_
