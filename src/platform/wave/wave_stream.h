// One open waveform device: a shared-mode stream on its endpoint and a worker thread that
// moves the queued headers' audio to or from the engine as the engine asks for it.
//
// Output: headers play in the order written; a header is done once its last frame has left
// the engine (position passed it). A queue that runs dry plays silence, which does not count
// in the position. Input: headers fill in the order added; each is done when full.
#ifndef SONAVEL_PLATFORM_WAVE_WAVE_STREAM_H_
#define SONAVEL_PLATFORM_WAVE_WAVE_STREAM_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/wave/wave.h"

namespace sonavel {
namespace platform {
namespace wave {

class WaveStream {
 public:
  // deviceId: an index among the active endpoints of `flow`, or WAVE_MAPPER (with
  // WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE in flags for the communications default). With
  // WAVE_FORMAT_QUERY only checks that the device would open.
  static MMRESULT Open(EDataFlow flow, UINT deviceId, const WAVEFORMATEX* format, DWORD flags,
                       WaveStream** stream);
  ~WaveStream();
  WaveStream(const WaveStream&) = delete;
  WaveStream& operator=(const WaveStream&) = delete;

  EDataFlow Flow() const { return flow_; }
  UINT DeviceId() const { return deviceId_; }
  const std::wstring& EndpointId() const { return endpointId_; }

  MMRESULT Prepare(WAVEHDR* header, UINT size);
  MMRESULT Unprepare(WAVEHDR* header, UINT size);
  MMRESULT Queue(WAVEHDR* header, UINT size);  // waveOutWrite / waveInAddBuffer
  MMRESULT Reset();
  MMRESULT Start();  // input only
  MMRESULT Stop();   // input only
  MMRESULT Position(MMTIME* time, UINT size);
  bool HasQueuedHeaders();

 private:
  WaveStream(EDataFlow flow, UINT deviceId);
  MMRESULT Initialize(const WAVEFORMATEX& format, uint16_t engineChannels);
  void Close();

  static DWORD WINAPI WorkerEntry(LPVOID self);
  void Worker();
  void PumpOutputLocked();
  void PumpInputLocked();
  void WriteRunLocked(bool data, uint32_t frames);
  uint64_t PlayedDataFramesLocked();
  void CompleteAllLocked();
  void CompleteInputHeaderLocked();  // the head header, with what it holds

  const EDataFlow flow_;
  const UINT deviceId_;
  std::wstring endpointId_;
  WAVEFORMATEX format_{};
  uint16_t engineChannels_ = 2;

  IMMDevice* device_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioRenderClient* render_ = nullptr;
  IAudioCaptureClient* capture_ = nullptr;
  UINT32 bufferFrames_ = 0;
  HANDLE event_ = nullptr;
  HANDLE thread_ = nullptr;

  std::mutex mutex_;
  bool stopping_ = false;  // guarded by mutex_
  bool started_ = false;
  WAVEHDR* head_ = nullptr;    // oldest queued header
  WAVEHDR* tail_ = nullptr;    // newest
  WAVEHDR* cursor_ = nullptr;  // output: the header being copied to the engine
  uint32_t cursorOffset_ = 0;  // its bytes copied so far
  uint64_t dataFrames_ = 0;    // output: frames of headers given to the engine; input: recorded
  bool dry_ = false;

  // The last writes to the engine, newest last, as runs of data or silence, so that the
  // position can tell the data frames still in the engine's buffer.
  struct Run {
    bool data;
    uint32_t frames;
  };
  static constexpr int kRuns = 64;
  Run runs_[kRuns] = {};
  int newestRun_ = -1;
  int runCount_ = 0;
};

// The stream of an open handle, or null.
WaveStream* LookUpStream(const void* handle, EDataFlow flow);
void RegisterStream(WaveStream* stream);
bool UnregisterStream(WaveStream* stream);

}  // namespace wave
}  // namespace platform
}  // namespace sonavel

#endif  // SONAVEL_PLATFORM_WAVE_WAVE_STREAM_H_
