// The capture behind one or more SonavelInterface objects: the audio device module and the
// transport that hands its blocks to the host. Results are CaptureResult codes.
#ifndef SONAVEL_API_CAPTURE_CONTEXT_H_
#define SONAVEL_API_CAPTURE_CONTEXT_H_

#include <atomic>
#include <cstdint>

#include "sonavel/sonavel.h"

namespace sonavel {
class AudioDeviceModule;
class AudioProcessTransport;
}  // namespace sonavel

class CaptureContext {
 public:
  // One reference, held by the creator.
  CaptureContext();
  CaptureContext(const CaptureContext&) = delete;
  CaptureContext& operator=(const CaptureContext&) = delete;

  void AddRef();
  // The last release stops a running capture, closes the module and destroys the context.
  void Release();

  long Init();
  long StartLoopback();
  long StopLoopback();
  long SetLoopbackDevice(int index);
  bool DeviceSet() const { return deviceSet; }
  long GetLoopbackDeviceNum(int& count);
  long LoopbackDeviceName(int index, char* const name, char* const guid);
  long SetLoopBackChannels(int channels);
  long GetLoopBackChannels(int& channels);
  long SetLoopBackSampleRate(int rate);
  long GetLoopBackSampleRate(int& rate);
  long GetLoopBackSampleDepth(int& bits);
  long RegisterDataCallBackFun(LoopbackDataCallback callback);

  // Capture options, before SetLoopbackDevice.
  long SetCaptureOptions(const CaptureOptions& options);

 private:
  ~CaptureContext();
  // False for a module whose device has no loopback stream (the waveform device).
  bool HasLoopbackDevices() const;

  bool initialized;
  sonavel::AudioDeviceModule* module;
  sonavel::AudioProcessTransport* transport;
  // Set by the first SetLoopbackDevice that reaches the module, for every object sharing this
  // context.
  bool deviceSet;
  std::atomic<int32_t> references;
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
