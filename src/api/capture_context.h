// The capture behind one or more SonavelInterface objects: the audio device module and the
// transport that hands its blocks to the host. Results are CaptureResult codes.
//
// Host threads' calls are serialised on the context's call lock. The thread that is running the
// context's own data callback never takes it (a host thread holding it may be waiting for that
// very thread in StopLoopback); what the callback may do is limited instead (see the header).
#ifndef SONAVEL_API_CAPTURE_CONTEXT_H_
#define SONAVEL_API_CAPTURE_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "sonavel/sonavel.h"

namespace sonavel {
class AudioDeviceModule;
class AudioProcessTransport;
}  // namespace sonavel

class CaptureContext {
 public:
  // One share, held by the creator.
  CaptureContext();
  CaptureContext(const CaptureContext&) = delete;
  CaptureContext& operator=(const CaptureContext&) = delete;

  // Shares: one per SonavelInterface holding the context. The last share closes the capture
  // (stops it, closes the module); the memory goes with the last reference (shares and pins).
  void AddShare();
  void DropShare();
  // From inside this context's own callback the capture cannot be closed: drops the share only
  // when another one remains. False, and nothing dropped, otherwise.
  bool DropShareUnlessLast();
  // The last share is going away inside the context's own callback, which cannot wait for its
  // own thread: delivery stops and the capture is told to end; the context stays behind.
  void AbandonFromCallback();
  // Keeps the memory alive across one call.
  void Pin();
  void Unpin();

  // False in a process forked from the one that made the context: nothing of it may be used.
  bool OwnedByThisProcess() const;
  // True on the thread running this context's data callback right now.
  bool CallingFromCallback() const;

  long Init();
  long StartLoopback();
  long StopLoopback();
  long SetLoopbackDevice(int index);
  long SetLoopbackDefaultDevice();
  bool DeviceSet() const { return deviceSet.load(); }
  long GetLoopbackDeviceNum(int& count);
  long LoopbackDeviceName(int index, char* const name, char* const guid);
  long GetDefaultLoopbackDevice(int& index);
  long SetLoopBackChannels(int channels);
  long GetLoopBackChannels(int& channels);
  long SetLoopBackSampleRate(int rate);
  long GetLoopBackSampleRate(int& rate);
  long GetLoopBackSampleDepth(int& bits);
  long RegisterDataCallBackFun(LoopbackDataCallback callback);
  long GetLoopbackStatus(LoopbackStatus& status);
  long GetLoopbackCounters(LoopbackCounters& counters);
  long GetLoopbackClockStatus(LoopbackClockStatus& clock);

  // Capture options, before SetLoopbackDevice.
  long SetCaptureOptions(const CaptureOptions& options);

  // One application's sound.
  long GetLoopbackApplicationNum(int& count);
  long LoopbackApplicationName(int index, char* const name, uint32_t& processId, int& deviceIndex,
                               char* const deviceGuid);
  long SetLoopbackApplication(int index);

 private:
  // Holds the call lock for a host thread's call; nothing on the callback's own thread.
  class CallScope {
   public:
    explicit CallScope(CaptureContext& context);

   private:
    std::unique_lock<std::mutex> lock_;
  };

  ~CaptureContext();
  // False for a module whose device has no loopback stream (the waveform device).
  bool HasLoopbackDevices() const;
  // kCaptureOk, or the error a call gets before Init or without a module (or transport).
  long ModuleReady() const;
  long TransportReady() const;
  // Marks the device chosen (once for the shared context), then checks ModuleReady.
  long ClaimDevice();
  // Applies the latency option and opens the selected loopback stream.
  long InitSelectedLoopback();
  void Release();
  void Close();

  std::atomic<bool> initialized;
  sonavel::AudioDeviceModule* module;
  // Set once by Init (under the call lock); madeTransport mirrors it for the lock-free check
  // of the callback's own thread.
  sonavel::AudioProcessTransport* transport;
  std::atomic<const sonavel::AudioProcessTransport*> madeTransport;
  // Set by the first SetLoopbackDevice that reaches the module, for every object sharing this
  // context.
  std::atomic<bool> deviceSet;
  std::atomic<int32_t> shares;
  std::atomic<int32_t> references;
  const uint32_t forkGeneration;
  std::mutex callLock;
  bool closed = false;  // under callLock: the last share is gone
  // What SetCaptureOptions last accepted; the defaults until then.
  CaptureOptions options;
};

namespace sonavel {
namespace testing {

// Contexts initialised from now on take their module (reference count 0) from factory instead
// of the platform; null restores the platform's module. Not part of the exported interface.
using CaptureModuleFactory = AudioDeviceModule* (*)();
void SetCaptureModuleFactory(CaptureModuleFactory factory);

}  // namespace testing
}  // namespace sonavel

#endif  // SONAVEL_API_CAPTURE_CONTEXT_H_
