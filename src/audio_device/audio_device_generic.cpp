/*
 * Supplies the fallback behaviour for the operations a platform device may leave out. The defaults
 * answer in three ways: a quiet 0 for calls that can be ignored, a quiet -1 where success would
 * promise a result, and a traced refusal for unsupported controls. None of them keeps state, so a
 * device that overrides a setter normally needs to override the matching getter too.
 */
#include "audio_device/audio_device_generic.h"

#include "system/trace.h"

namespace sonavel {

namespace {

// Traces with id -1 because this free function has no device instance to take an id from.
void TraceNotSupported(const char* what) {
  TraceMessage(kTraceError, kTraceAudioDevice, -1, "%s not supported on this platform", what);
}

}  // namespace

// The index is written even though the call fails, so a caller that ignores the result still sees
// -1 and not a stale index.
int32_t AudioDeviceGeneric::DefaultPlayoutDeviceIndex(int16_t& index) {
  index = -1;
  return -1;
}

// Devices without a loopback stream accept every loopback call and capture nothing.
int32_t AudioDeviceGeneric::SetLoopbackDevice(uint16_t /*index*/) {
  return 0;
}

// Success does not mean available was filled in; it keeps the caller's value.
int32_t AudioDeviceGeneric::LoopbackIsAvailable(bool& /*available*/) {
  return 0;
}

int32_t AudioDeviceGeneric::InitLoopback() {
  return 0;
}

bool AudioDeviceGeneric::LoopbackIsInitialized() const {
  return true;
}

int32_t AudioDeviceGeneric::StartLoopback() {
  return 0;
}

int32_t AudioDeviceGeneric::StopLoopback() {
  return 0;
}

bool AudioDeviceGeneric::LoopbackIsStarted() const {
  return true;
}

int16_t AudioDeviceGeneric::LoopbackDeviceCount() {
  return 0;
}

int32_t AudioDeviceGeneric::SetLoopbackSampleRate(uint32_t /*samplesPerSec*/) {
  return 0;
}

int32_t AudioDeviceGeneric::LoopbackSampleRate(uint32_t& /*samplesPerSec*/) const {
  return 0;
}

int32_t AudioDeviceGeneric::SetLoopbackChannels(uint8_t /*channels*/) {
  return 0;
}

int32_t AudioDeviceGeneric::SetLoopbackLatency(uint32_t /*milliseconds*/) {
  return 0;
}

int32_t AudioDeviceGeneric::LoopbackChannels(uint8_t& /*channels*/) const {
  return 0;
}

// Returns -1, not 0, since 0 would tell the caller that statistics had been filled in.
int32_t AudioDeviceGeneric::GetLoopbackStatistics(LoopbackStatistics& /*statistics*/) const {
  return -1;
}

int32_t AudioDeviceGeneric::SetLoopbackCaptureOptions(const LoopbackCaptureOptions& /*options*/) {
  return -1;
}

int32_t AudioDeviceGeneric::SetLoopbackDefaultDevice() {
  return -1;
}

int32_t AudioDeviceGeneric::InitForLoopback() {
  return 0;
}

int32_t AudioDeviceGeneric::SetRecordingSampleRate(uint32_t /*samplesPerSec*/) {
  TraceNotSupported("Set recording sample rate");
  return -1;
}

int32_t AudioDeviceGeneric::SetPlayoutSampleRate(uint32_t /*samplesPerSec*/) {
  TraceNotSupported("Set playout sample rate");
  return -1;
}

// Unlike the setters, the rate getters neither trace nor fail, and they leave samplesPerSec as the
// caller set it.
int32_t AudioDeviceGeneric::RecordingSampleRate(uint32_t& /*samplesPerSec*/) const {
  return 0;
}

int32_t AudioDeviceGeneric::PlayoutSampleRate(uint32_t& /*samplesPerSec*/) const {
  return 0;
}

int32_t AudioDeviceGeneric::SetLoudspeakerStatus(bool /*enable*/) {
  TraceNotSupported("Set loudspeaker status");
  return -1;
}

int32_t AudioDeviceGeneric::GetLoudspeakerStatus(bool& /*enable*/) const {
  TraceNotSupported("Get loudspeaker status");
  return -1;
}

int32_t AudioDeviceGeneric::ResetAudioDevice() {
  TraceNotSupported("Reset audio device");
  return -1;
}

int32_t AudioDeviceGeneric::SoundDeviceControl(unsigned int /*par1*/, unsigned int /*par2*/,
                                               unsigned int /*par3*/, unsigned int /*par4*/) {
  TraceNotSupported("Sound device control");
  return -1;
}

int32_t AudioDeviceGeneric::EnableBuiltInAEC(bool /*enable*/) {
  TraceNotSupported("Windows AEC");
  return -1;
}

// A bool has no room for an error code, so the trace line is what separates unsupported from
// switched off; each query writes one.
bool AudioDeviceGeneric::BuiltInAECIsEnabled() const {
  TraceNotSupported("Windows AEC");
  return false;
}

}  // namespace sonavel
