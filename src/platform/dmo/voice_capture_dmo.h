// The voice-capture DMO stand-in (dmo.h): properties, output type, the two endpoint streams,
// and the alignment of reference and microphone in front of the echo canceller. Every call
// runs under the object's lock; the canceller runs inside ProcessOutput, on the caller's thread.
#ifndef SONAVEL_PLATFORM_DMO_VOICE_CAPTURE_DMO_H_
#define SONAVEL_PLATFORM_DMO_VOICE_CAPTURE_DMO_H_

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dmo/dmo.h"
#include "platform/dmo/echo_canceller.h"
#include "platform/dmo/endpoint_stream.h"
#include "platform/dmo/reference_alignment.h"
#include "platform/dmo/sinc_resampler.h"
#include "platform/dmo/stream_clock.h"

namespace sonavel::platform::dmo {

class VoiceCaptureDmo final : public IMediaObject, public IDmoPropertyStore, RefCountedObject {
 public:
  VoiceCaptureDmo();

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
  // IMediaObject
  HRESULT STDMETHODCALLTYPE SetOutputType(DWORD outputStreamIndex, const DMO_MEDIA_TYPE* type,
                                          DWORD flags) override;
  HRESULT STDMETHODCALLTYPE AllocateStreamingResources() override;
  HRESULT STDMETHODCALLTYPE FreeStreamingResources() override;
  HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD flags, DWORD outputBufferCount,
                                          DMO_OUTPUT_DATA_BUFFER* outputBuffers,
                                          DWORD* status) override;
  // IPropertyStore
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override;
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) override;

  testing::VoiceCaptureStatistics Statistics();

 private:
  ~VoiceCaptureDmo() override;

  HRESULT AllocateLocked();
  void FreeLocked();
  LONG IntProperty(DWORD pid, LONG fallback) const;
  // Reads both streams and runs the canceller over every complete microphone frame.
  HRESULT Pump();
  void OnMicrophone(const float* samples, size_t count, int64_t time, bool discontinuity);
  void OnReference(const float* samples, size_t count, int64_t time, bool discontinuity);
  // One frame of output, if the microphone has one; false when it must wait.
  bool ProduceFrame();
  void Queue(const int16_t* frame);
  void TakeOutput(BYTE* destination, size_t count);
  // Adds the streams' share `shared` to the cost of the last `frames` frames.
  void ShareCost(std::chrono::nanoseconds shared, size_t frames);

  std::mutex mutex_;
  std::map<DWORD, PROPVARIANT> properties_;
  bool typeSet_ = false;
  bool allocated_ = false;
  bool reopen_ = false;  // the device indexes changed while streaming
  HRESULT streamError_ = S_OK;

  IMMDeviceEnumerator* enumerator_ = nullptr;
  EndpointStream microphone_;
  EndpointStream reference_;
  std::unique_ptr<SincResampler> micSignal_;
  std::unique_ptr<SincResampler> refSignal_;
  std::unique_ptr<StreamClock> micClock_;
  std::unique_ptr<StreamClock> refClock_;
  std::unique_ptr<ReferenceAlignment> alignment_;
  uint64_t alignedMicLine_ = 0;  // the clocks' lines the alignment was made on
  uint64_t alignedRefLine_ = 0;
  std::unique_ptr<EchoCanceller> canceller_;
  double micStep_ = 3.0;
  double micPosition_ = -1.0;  // input position of the next output frame; <0: not started
  int64_t lastReferenceTime_ = 0;
  bool driftCorrection_ = true;
  double uncorrectedPosition_ = -1.0;  // without drift correction: the reference's next position
  bool referenceSeen_ = false;

  std::array<float, EchoCanceller::kFrame> micFloat_{};
  std::array<float, EchoCanceller::kFrame> refFloat_{};
  std::array<int16_t, EchoCanceller::kFrame> micFrame_{};
  std::array<int16_t, EchoCanceller::kFrame> refFrame_{};
  std::array<int16_t, EchoCanceller::kFrame> outFrame_{};
  std::vector<int16_t> output_;  // ring of produced samples
  size_t outputHead_ = 0;
  size_t outputCount_ = 0;

  testing::VoiceCaptureStatistics statistics_;
  std::vector<float> costs_;           // microseconds of recent frames (ring)
  std::vector<float> cancellerCosts_;  // of them, in the canceller's library
  std::vector<float> ages_;            // ms: their last microphone sample's age when made
  size_t costIndex_ = 0;
  std::chrono::nanoseconds streamCost_{};  // the streams' work not yet given to a frame
  // When the microphone frame now waiting for its reference was complete (epoch: none waits).
  std::chrono::steady_clock::time_point waitingSince_{};
};

}  // namespace sonavel::platform::dmo

#endif  // SONAVEL_PLATFORM_DMO_VOICE_CAPTURE_DMO_H_
